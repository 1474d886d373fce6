#pragma once
// The pages the hub's events go to. The bridge layer's web hosts are them; the hub knows only this.
#include <functional>
#include <string>

#include "support/json.h"

namespace lw {

class Pages {
 public:
  virtual ~Pages() = default;
  // Sends the event to the page in every web host, making the main one first when there is none yet.
  // False when there is no web view to reach.
  virtual bool emit(const std::string& name, const Json& payload) = 0;
  // At most one of these events on its way to each page: one offered while a page still reads the last
  // replaces any waiting there, and its payload is made only when it goes, in two steps: `prepare` takes
  // the values it needs then, on the main loop, and the job it returns writes the text off the main loop
  // (so it must hold plain values only). The event reaches the page once that text is written.
  using TextJob = std::function<std::string()>;
  virtual bool emitLatestText(const std::string& name, std::function<TextJob()> prepare) = 0;
};

}  // namespace lw
