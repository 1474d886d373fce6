#pragma once
// Kept videos over HTTPS on loopback, for the page's media elements: WebKitGTK's media player never loads
// a custom URI scheme. Bound to 127.0.0.1 on an ephemeral port; every path starts with a token made for
// this launch, so other local programs cannot read the videos.
#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "gobject_ref.h"

namespace lw::gtk {

// The file of the kept video with this vid, if it exists. Called on the main loop.
using VideoLookup = std::function<std::optional<std::string>(const std::string& vid)>;

// Makes the endpoint's certificate in `certificateFolder` when there is none yet (the first run), so the
// endpoint only loads it. It touches nothing but those files and may run on any thread, never at the
// same time as an endpoint is made with that folder. A failure is left for the endpoint to report.
void prepareVideoEndpointCertificate(const std::string& certificateFolder);

class VideoEndpoint {
 public:
  // Listens at once. `certificateFolder` keeps the endpoint's certificate between runs; `allowOrigin` is
  // the one origin whose scripts may read the answers. Throws std::runtime_error when it cannot listen.
  VideoEndpoint(VideoLookup lookup, const std::string& certificateFolder, std::string allowOrigin);
  ~VideoEndpoint();
  VideoEndpoint(const VideoEndpoint&) = delete;
  VideoEndpoint& operator=(const VideoEndpoint&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT/TOKEN/v/": a kept video's id after it gives its address.
  std::string base() const;
  // The certificate to trust, for the host "127.0.0.1" only.
  GTlsCertificate* certificate() const { return certificate_.get(); }
  const std::string& certificateFile() const { return certificateFile_; }

 private:
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
  void handle(SoupServerMessage* msg, const char* path);

  VideoLookup lookup_;
  std::string allowOrigin_;
  std::string token_;
  std::string certificateFile_;
  GRef<GTlsCertificate> certificate_;
  GRef<SoupServer> server_;
  int port_ = 0;
  bool log_ = false;
  // Tests only: a pause before each block is read, so a test sees a player ask for ranges the way it
  // does when the disk is slow.
  std::chrono::milliseconds blockDelay_{0};
};

}  // namespace lw::gtk
