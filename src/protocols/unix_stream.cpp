/*
 * Implements the Unix-domain stream traits and the two constructors. dial turns the configured
 * path into a sockaddr_un, opens and connects a stream socket and names both ends.
 * describeAccepted labels each accepted socket with the listener's path. releaseListener removes
 * the socket file the server made. The server constructor refuses any existing path, binds and
 * listens, then hands the listener, its file and its path text to the shared StreamServer
 * template.
 */
#include "protocols/unix_stream.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace chanweave {

// These explicit instantiations pair with the header's extern template declarations, so the three
// templates are compiled for these traits here and nowhere else.
template class StreamClient<UnixStreamTraits>;
template class StreamServer<UnixStreamTraits>;
template class StreamServerConnection<UnixStreamTraits>;

namespace {

bool isAbstract(const std::string& path) { return !path.empty() && path[0] == '@'; }

}  // namespace

Result<StreamConnectionPtr> UnixStreamTraits::dial(const SharedText& path) {
  sockaddr_un sa{};
  socklen_t len = 0;
  // The path is checked and encoded before any socket is opened, so a bad path costs no
  // descriptor.
  if (Error err = unixSockaddr(*path, sa, len)) return err;
  Result<DescriptorPtr> opened = Descriptor::openSocket(AF_UNIX, SOCK_STREAM);
  if (!opened) return opened.err;
  DescriptorPtr socket = opened.value;
  if (Error err = socket->connect(reinterpret_cast<const sockaddr*>(&sa), len)) return err;
  // Either name lookup may fail: the remote text then falls back to the configured path and the
  // local one to "@". The chunk origin is always the configured path.
  Result<std::string> remote = socket->remoteUnixText();
  Result<std::string> local = socket->localUnixText();
  return std::make_shared<const StreamConnection>(
      StreamConnection{socket, remote ? remote.value : *path,
                       local ? local.value : std::string("@"), ChunkOriginUnixStream{path}});
}

StreamConnection UnixStreamTraits::describeAccepted(DescriptorPtr socket,
                                                    const sockaddr_storage& peer, socklen_t peerLen,
                                                    const ListenerState& state) {
  // peerLen bounds how much of the reinterpreted peer bytes become the remote text.
  std::string remote = unixAddrText(reinterpret_cast<const sockaddr_un&>(peer), peerLen);
  // Every accepted connection shares the listener's one path string as its local address and its
  // origin.
  return StreamConnection{std::move(socket), std::move(remote), *state.path,
                          ChunkOriginUnixStream{state.path}};
}

void UnixStreamTraits::releaseListener(const ListenerState& state) {
  // An empty socketFile (abstract or empty path) leaves nothing to unlink.
  if (!state.socketFile.empty()) ::unlink(state.socketFile.c_str());
}

std::shared_ptr<ProtocolUnixStreamClient> NewProtocolUnixStreamClient(const std::string& path,
                                                                      int64_t readBufferSize) {
  return ProtocolUnixStreamClient::start(std::make_shared<const std::string>(path), readBufferSize);
}

Result<std::shared_ptr<ProtocolUnixStreamServer>> NewProtocolUnixStreamServer(
    const std::string& path, int64_t readBufferSize) {
  struct stat existing {};
  // Any entry that exists at the path, a leftover socket file included, makes the server refuse.
  if (::stat(path.c_str(), &existing) == 0) {
    logf("Refusing to clobber already-defined file with UNIX stream listener {}\n", path);
    return Error("unable to create UNIX stream listener");
  }
  auto fail = [&path](const Error& err) {
    logJoined(fmt::format("Unable to listen on UNIX stream socket {}: ", path), err);
    return err;
  };
  sockaddr_un sa{};
  socklen_t len = 0;
  if (Error err = unixSockaddr(path, sa, len)) return fail(err);
  Result<DescriptorPtr> opened = Descriptor::openSocket(AF_UNIX, SOCK_STREAM);
  if (!opened) return fail(opened.err);
  DescriptorPtr listener = opened.value;
  if (Error err = listener->bind(reinterpret_cast<const sockaddr*>(&sa), len)) return fail(err);
  // The bind made the socket file (none for an abstract or empty path); it is ours from here on.
  std::string socketFile = isAbstract(path) ? "" : path;
  if (Error err = listener->listen(maxListenBacklog())) {
    // The bind already created the file; it is removed here so the failed start leaves the path
    // free.
    if (!socketFile.empty()) ::unlink(socketFile.c_str());
    return fail(err);
  }
  Result<std::string> local = listener->localUnixText();
  // The address the socket reports is preferred; the configured path is used only when that lookup
  // fails.
  SharedText listenerPath = std::make_shared<const std::string>(local ? local.value : path);
  return ProtocolUnixStreamServer::start(listener, *listenerPath,
                                         {std::move(socketFile), listenerPath}, readBufferSize);
}

}  // namespace chanweave
