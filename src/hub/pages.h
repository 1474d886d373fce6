#pragma once
// The pages the hub's events go to. The bridge layer's web hosts are them; the hub knows only this.
#include <string>

#include "support/json.h"

namespace lw {

class Pages {
 public:
  virtual ~Pages() = default;
  // Sends the event to the page in every web host, making the main one first when there is none yet.
  // False when there is no web view to reach.
  virtual bool emit(const std::string& name, const Json& payload) = 0;
};

}  // namespace lw
