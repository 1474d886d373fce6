/*
 * Runs a small CONNECT proxy with blocking sockets and one thread per connection, and supplies a
 * GLib proxy resolver with scripted answers. The accept thread hands each client to a thread that
 * reads the request head, records the target, then refuses it or connects to loopback and copies
 * bytes both ways. The records and the thread list are shared under one mutex. Each wait for input
 * also polls the read end of a pipe, so a single byte written by the destructor ends them all. The
 * resolver is independent of the proxy and reads a list owned by the test at each lookup.
 */
#include "connect_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace lw::testing {

namespace {

// Asks the kernel for the socket's local port, which it chose itself when the socket was bound to
// port 0 or connected without a bind.
int portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A stream send may take only part of the data, so this repeats until all is gone. MSG_NOSIGNAL
// turns a closed peer into a false return; without it SIGPIPE would end the test process.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Binding to port 0 makes the kernel pick an unused port. The socket never listens and is closed
// again, so connecting to that number is refused.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int port = portOf(fd);
  ::close(fd);
  return port;
}

ConnectProxy::ConnectProxy(Answer answer, std::optional<int> forwardTo)
    : answer_(answer), forwardTo_(forwardTo) {
  if (::pipe(wake_) != 0) throw std::runtime_error("no pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0)
    throw std::runtime_error("the proxy cannot listen");
  port_ = portOf(listener_);
  // Started last, because the loop uses the pipe and the listener at once. The socket is already
  // listening, so a client may connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  // The byte is never read, so the pipe stays readable and wakes every polling thread, however
  // many there are.
  const char stop = 's';
  (void)!::write(wake_[1], &stop, 1);
  // The acceptor goes first: once it has ended, no further connection thread can be added to the
  // list.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out so that they are joined without the lock. A connection may still
    // need the mutex to record its target, and joining while holding it would deadlock. The
    // descriptors are closed only after the joins, as the threads poll them.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

int ConnectProxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(upstreamPorts_.size());
}

std::vector<int> ConnectProxy::upstreamPorts() const {
  std::lock_guard lock(mutex_);
  return upstreamPorts_;
}

void ConnectProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a client that arrives together with the stop is not served.
    if (fds[1].revents) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  // The request head; the client sends nothing more before it hears the answer.
  std::string head;
  char buffer[64 * 1024];
  // Stops at the blank line that ends the head, or once 16384 bytes have come without one. An
  // incomplete head falls through to the check below and is dropped without an answer.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents) break;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = head.find("\r\n\r\n");
  if (end == std::string::npos || head.rfind("CONNECT ", 0) != 0) {
    ::close(client);
    return;
  }
  // Takes the text between the method and the next space: "CONNECT localhost:443 HTTP/1.1" has
  // that space at 21, so 13 characters from 8 give "localhost:443".
  const std::string target = head.substr(8, head.find(' ', 8) - 8);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is chosen, so refused requests are listed too.
    targets_.push_back(target);
  }
  if (answer_ != Answer::tunnel) {
    const std::string reply =
        answer_ == Answer::authenticationRequired
            ? "HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n"
            : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(client, reply.data(), reply.size());
    ::shutdown(client, SHUT_WR);
    ::close(client);
    return;
  }
  // Only the port of the target is used; the host name is ignored and the connection goes to
  // loopback.
  const int port = forwardTo_ ? *forwardTo_ : std::stoi(target.substr(target.rfind(':') + 1));
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const char reply[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, reply, sizeof reply - 1);
    ::close(upstream);
    ::close(client);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the 200 is sent, so a client that has seen the tunnel open will find it
    // counted.
    upstreamPorts_.push_back(portOf(upstream));
  }
  const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Bytes that arrived in the same read after the blank line already belong to the tunnel; they
  // are passed on ahead of the copying loop, or they would be lost.
  const std::string early = head.substr(end + 4);
  if (!sendAll(client, established, sizeof established - 1) ||
      (!early.empty() && !sendAll(upstream, early.data(), early.size()))) {
    ::close(upstream);
    ::close(client);
    return;
  }
  // Both ways until both sides have closed (or the proxy stops).
  bool clientOpen = true;
  bool upstreamOpen = true;
  while (clientOpen || upstreamOpen) {
    // poll skips negative descriptors, so a side that has ended no longer wakes the loop while the
    // other still sends.
    pollfd fds[3] = {{clientOpen ? client : -1, POLLIN, 0},
                     {upstreamOpen ? upstream : -1, POLLIN, 0},
                     {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) break;
    for (int side = 0; side < 2; ++side) {
      if (!fds[side].revents) continue;
      const int from = side == 0 ? client : upstream;
      const int to = side == 0 ? upstream : client;
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      // An end of input or an error closes just this direction: the shutdown passes the end on to
      // the receiver, whose own data can still flow back.
      if (n <= 0 || !sendAll(to, buffer, static_cast<std::size_t>(n))) {
        ::shutdown(to, SHUT_WR);
        (side == 0 ? clientOpen : upstreamOpen) = false;
      }
    }
  }
  ::close(upstream);
  ::close(client);
}

// ---- the listed resolver

namespace {

// The GObject must come first, since GLib and the casts here treat a pointer to this struct as a
// pointer to it. The list is borrowed, not owned.
struct ListedResolver {
  GObject parent;
  ListedAnswers* listed;
};
struct ListedResolverClass {
  GObjectClass parent;
};

GType listedResolverType();

// Counts the lookup even when it is to fail. The result is a null-terminated array of copies,
// because the caller frees it with g_strfreev; the extra zeroed slot is the terminator, so an
// empty list gives an array holding just that.
gchar** answersOf(GProxyResolver* resolver, GError** error) {
  auto& listed = *reinterpret_cast<ListedResolver*>(resolver)->listed;
  ++listed.lookups;
  if (listed.fails) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "no proxy configuration to be had");
    return nullptr;
  }
  auto** out = g_new0(gchar*, listed.answers.size() + 1);
  for (std::size_t i = 0; i < listed.answers.size(); ++i) out[i] = g_strdup(listed.answers[i].c_str());
  return out;
}

gchar** lookup(GProxyResolver* resolver, const gchar*, GCancellable*, GError** error) {
  return answersOf(resolver, error);
}

void lookupAsync(GProxyResolver* resolver, const gchar*, GCancellable* cancellable,
                 GAsyncReadyCallback callback, gpointer data) {
  // The answer is ready at once, but the task delivers the callback through the main context, not
  // from inside this call. It owns the array or error until lookupFinish hands it over, and it
  // keeps itself alive until then, so the reference here can be dropped.
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  GError* error = nullptr;
  if (gchar** answers = answersOf(resolver, &error))
    g_task_return_pointer(task, answers, reinterpret_cast<GDestroyNotify>(g_strfreev));
  else
    g_task_return_error(task, error);
  g_object_unref(task);
}

gchar** lookupFinish(GProxyResolver*, GAsyncResult* result, GError** error) {
  return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

void resolverInterfaceInit(gpointer gIface, gpointer) {
  auto* iface = static_cast<GProxyResolverInterface*>(gIface);
  iface->lookup = lookup;
  iface->lookup_async = lookupAsync;
  iface->lookup_finish = lookupFinish;
}

void classInit(gpointer, gpointer) {}
void instanceInit(GTypeInstance*, gpointer) {}

GType listedResolverType() {
  // GLib accepts a type name once per process, so the registration sits in a static that runs a
  // single time, even with several threads calling.
  static const GType type = [] {
    const GType t = g_type_register_static_simple(
        G_TYPE_OBJECT, "LwTestListedProxyResolver", sizeof(ListedResolverClass), classInit,
        sizeof(ListedResolver), instanceInit, static_cast<GTypeFlags>(0));
    const GInterfaceInfo info = {resolverInterfaceInit, nullptr, nullptr};
    g_type_add_interface_static(t, G_TYPE_PROXY_RESOLVER, &info);
    return t;
  }();
  return type;
}

}  // namespace

GProxyResolver* listedProxyResolver(ListedAnswers& listed) {
  auto* resolver = static_cast<ListedResolver*>(g_object_new(listedResolverType(), nullptr));
  // Set right after construction; until then the pointer is null, as GObject zeroes new instances,
  // and a lookup would crash.
  resolver->listed = &listed;
  return G_PROXY_RESOLVER(resolver);
}

}  // namespace lw::testing
