#pragma once
// One small state file written in the background: one write on its way at a time, contents that arrive
// meanwhile folded into the newest. Lives on the main loop; the write itself gets the text as a value.
#include <cstdint>
#include <memory>
#include <string>

#include "support/task.h"

namespace lw {

class StateWriter {
 public:
  // `mode` is the file's (its temporary file's too). The file's folder is made before each write,
  // readable by the user alone when `privateFolder`.
  StateWriter(std::string path, unsigned mode, bool privateFolder);
  ~StateWriter();
  StateWriter(StateWriter&&) noexcept;
  StateWriter& operator=(StateWriter&&) noexcept;

  // Takes `text` as the newest content and starts writing it unless a write is on its way.
  // Returns the content's number; numbers only grow.
  std::uint64_t write(std::string text);
  // The number of the newest content given to write() (0 before the first).
  std::uint64_t latest() const;
  // Ends once content `number`, or a newer one, has been written, synced, renamed over the file and
  // its folder synced: 0 then, else the errno of the write that failed.
  Task<int> landed(std::uint64_t number);
  // A background write is on its way.
  bool writing() const;
  // The newest content's write failed and nothing newer came since: the file holds an older state.
  bool failed() const;

  // The process is about to end: no more writes start in the background from now on.
  void hold();
  // Starts writing in the background, held or not, the newest content not on disk: the one that came
  // while a write was on its way, or else the newest whose write failed (once more). False when nothing
  // is left to write or a write is on its way.
  bool flush();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lw
