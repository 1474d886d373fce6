/*
 * Counts and cuts UTF-8 text by grapheme cluster, and checks or composes it, on top of ICU.
 * Counting and cutting both walk the text with a Clusters object, which borrows one character
 * iterator per thread; when that cannot be set up they go by bytes. Composing first calls
 * isValidUtf8 and hands back its input when that check or ICU fails.
 */
#include "support/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>

namespace lw {

namespace {

// Walks the user-perceived characters of UTF-8 text; boundaries are byte offsets into the text.
// Invalid bytes count as one character each, as ICU reads them as U+FFFD.
class Clusters {
 public:
  // Leaves iterator_ null on failure, so ok() must be asked before next(). The iterator is shared
  // by the thread: a second Clusters alive on the same thread would replace the first one's text
  // and position.
  explicit Clusters(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    text_ = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return;
    iterator_ = iteratorForThisThread();
    if (!iterator_) return;
    iterator_->setText(text_, status);
    if (U_FAILURE(status)) iterator_ = nullptr;
  }
  ~Clusters() {
    if (text_) utext_close(text_);
  }
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  bool ok() const { return iterator_ != nullptr; }
  // The byte offset after the next character, or nothing at the end.
  std::optional<std::size_t> next() {
    // The text was opened as UTF-8, so ICU's positions are byte offsets: "e" + U+0301 + "x" gives
    // 3, then 4, then DONE.
    const int32_t at = iterator_->next();
    if (at == icu::BreakIterator::DONE) return std::nullopt;
    return static_cast<std::size_t>(at);
  }

 private:
  static icu::BreakIterator* iteratorForThisThread() {
    // Making an iterator loads rules; one per thread keeps counting cheap and lock-free.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> made(
          icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) made.reset();
      return made;
    }();
    return iterator.get();
  }

  UText* text_ = nullptr;
  icu::BreakIterator* iterator_ = nullptr;
};

}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
  if (utf8.empty()) return 0;
  Clusters clusters(utf8);
  // A cluster takes at least one byte, so this fallback may count too high but not too low.
  if (!clusters.ok()) return utf8.size();
  std::size_t count = 0;
  while (clusters.next()) ++count;
  return count;
}

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
  if (count == 0 || utf8.empty()) return {};
  Clusters clusters(utf8);
  if (!clusters.ok()) return std::string(utf8.substr(0, count));
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count; ++taken) {
    const auto next = clusters.next();
    // A count past the end keeps the last boundary, so the whole text is returned.
    if (!next) break;
    end = *next;
  }
  return std::string(utf8.substr(0, end));
}

bool startsWithLetterOrNumber(std::string_view cluster) {
  if (cluster.empty()) return false;
  int32_t offset = 0;
  UChar32 base = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(cluster.data()), offset, static_cast<int32_t>(cluster.size()),
          base);
  // U8_NEXT yields a negative value for an ill-formed sequence, which has no category to test.
  if (base < 0) return false;
  return (U_GET_GC_MASK(base) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string composedForm(std::string_view utf8) {
  // The check also turns away text longer than INT32_MAX bytes, so the length cast below loses
  // nothing.
  if (!isValidUtf8(utf8)) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return std::string(utf8);
  std::string composed;
  icu::StringByteSink<std::string> sink(&composed);
  nfc->normalizeUTF8(0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink, nullptr,
                     status);
  // The sink may hold partial output when ICU fails, so the original is returned instead.
  return U_FAILURE(status) ? std::string(utf8) : composed;
}

bool isValidUtf8(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;  // longer than ICU indexes
  const auto* text = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t at = 0;
  // U8_NEXT itself moves `at` past each sequence; empty input skips the loop and is valid.
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(text, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace lw
