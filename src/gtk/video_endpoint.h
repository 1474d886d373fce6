#pragma once
// Kept videos over HTTPS on loopback, for the page's media elements: WebKitGTK's media player never loads
// a custom URI scheme. Bound to 127.0.0.1 on an ephemeral port; every path starts with a token made for
// this launch, so other local programs cannot read the videos.
#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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

// What one local program may hold of the endpoint: it lives in the UI process, so it must neither run
// the process out of descriptors nor hold GIO's worker threads, whoever connects to it.
struct VideoEndpointLimits {
  // Connections open at once, far below the process's descriptor limit. When all are taken, a new one
  // replaces the one idle longest; with every one in the middle of an answer, the new one is closed.
  std::size_t connections = 64;
  // TLS handshakes at once: each holds one of GIO's shared worker threads until it ends. A connection
  // takes a handshake only once it has sent something.
  std::size_t handshakes = 4;
  // How long a connection may take for a complete request: from its start, and again from the end of
  // each answer on a kept-alive connection. An answer being sent is never cut.
  std::chrono::milliseconds idle{10000};
  // The pause before accepting again when accepting fails (out of descriptors or memory).
  std::chrono::milliseconds acceptPause{100};
};

class VideoDoor;

class VideoEndpoint {
 public:
  // Listens at once. `certificateFolder` keeps the endpoint's certificate between runs; `allowOrigin` is
  // the one origin whose scripts may read the answers. Throws std::runtime_error when it cannot listen.
  VideoEndpoint(VideoLookup lookup, const std::string& certificateFolder, std::string allowOrigin,
                VideoEndpointLimits limits = {});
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
  std::shared_ptr<VideoDoor> door_;
  int parkedPeer_ = -1;
  int port_ = 0;
  bool log_ = false;
  // Tests only: a pause before each block is read, so a test sees a player ask for ranges the way it
  // does when the disk is slow.
  std::chrono::milliseconds blockDelay_{0};
};

}  // namespace lw::gtk
