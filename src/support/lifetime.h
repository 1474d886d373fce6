#pragma once
// Whether an owner is still alive, for work that outlives a call into it (a posted turn, a task, a
// signal handler): the owner holds a Lifetime member, the work keeps a token and asks it first.
//
//   class Owner { ... Lifetime life_; };
//   mainLoop().post([this, life = life_.token()] { if (!life.expired()) use(); });
//
// A token says nothing else and keeps nothing alive. Main loop only.
#include <memory>
#include <utility>

namespace lw {

class Lifetime {
  struct Anchor {};

 public:
  class Token {
   public:
    Token() = default;  // expired
    bool expired() const { return anchor_.expired(); }

   private:
    friend class Lifetime;
    explicit Token(std::weak_ptr<const Anchor> anchor) : anchor_(std::move(anchor)) {}
    std::weak_ptr<const Anchor> anchor_;
  };

  Lifetime() = default;
  // A copy or a move is another owner, with a life of its own: tokens stay with the object they came from.
  Lifetime(const Lifetime&) : Lifetime() {}
  Lifetime& operator=(const Lifetime&) { return *this; }
  ~Lifetime() = default;

  Token token() const { return Token(anchor_); }

 private:
  std::shared_ptr<const Anchor> anchor_ = std::make_shared<const Anchor>();
};

}  // namespace lw
