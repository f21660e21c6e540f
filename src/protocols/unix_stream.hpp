// Unix-domain stream endpoints: the traits that make the stream client and server speak over
// Unix stream sockets, their public names and their constructors. A path that begins with "@"
// names a Linux abstract socket (no file). The traits are stateless; any thread may use them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocols/stream_client.hpp"
#include "protocols/stream_server.hpp"

namespace chanweave {

struct UnixStreamTraits {
  static constexpr ProtocolName kProtocol = kProtocolUnixStream;

  // Client: the configured path (unixAddr), also the origin of every chunk the client reads.
  using Address = SharedText;
  static std::string addressText(const SharedText& path) { return *path; }
  static Result<StreamConnectionPtr> dial(const SharedText& path);

  static constexpr std::string_view kEstablishing =
      "Establishing UNIX stream connection to {}...\n";
  static constexpr std::string_view kConnectFailed =
      "Unable to establish UNIX stream connection to {}: {}\n";
  static constexpr std::string_view kClientReadLimitFailed =
      "Unable to set blocking reads on UNIX stream connection with {}: {}\n";
  static constexpr std::string_view kClientConsuming =
      "Consuming UNIX stream data with buffer-size={} from {}...\n";
  static constexpr std::string_view kClientReadFailed =
      "Unable to read from UNIX stream connection with {}: {}\n";
  static constexpr std::string_view kClientWriteFailed =
      "Unable to write to UNIX stream connection with {}: {}\n";
  static constexpr std::string_view kClientClosing = "Closing UNIX stream connection to {}...\n";

  // Server: the socket file to remove when the listener closes ("" for none), and the
  // listener's address text, which is every accepted connection's local address and origin.
  struct ListenerState {
    std::string socketFile;
    SharedText path;
  };
  static StreamConnection describeAccepted(DescriptorPtr socket, const sockaddr_storage& peer,
                                           socklen_t peerLen, const ListenerState& state);
  static void tuneAccepted(const StreamConnection&, const std::string&) {}
  static void releaseListener(const ListenerState& state);

  static constexpr std::string_view kAwaiting = "Awaiting UNIX stream connections on {}...\n";
  static constexpr std::string_view kAcceptFailed =
      "Unable to accept UNIX stream connection on {}: {}\n";
  static constexpr std::string_view kServerReadLimitFailed =
      "Unable to set blocking reads on UNIX stream connection from {} via {}: {}\n";
  static constexpr std::string_view kAccepted = "Accepted UNIX stream connection from {} via {}";
  static constexpr std::string_view kDelivering =
      "Delivering chunks to UNIX stream with {} via {}...\n";
  static constexpr std::string_view kServerWriteFailed =
      "Unable to write to UNIX stream with {} via {}: {}\n";
  static constexpr std::string_view kServerConsuming =
      "Consuming UNIX stream data with buffer-size={} from {} via {}...\n";
  static constexpr std::string_view kServerReadFailed =
      "Unable to read from UNIX stream connection with {} via {}: {}\n";
  static constexpr std::string_view kClosingListener = "Closing UNIX stream listener at {}...\n";
  static constexpr std::string_view kClosingConnection =
      "Closing UNIX stream connection from {} via {}...\n";
};

extern template class StreamClient<UnixStreamTraits>;
extern template class StreamServer<UnixStreamTraits>;
extern template class StreamServerConnection<UnixStreamTraits>;

using ProtocolUnixStreamClient = StreamClient<UnixStreamTraits>;
using ProtocolUnixStreamServer = StreamServer<UnixStreamTraits>;
using unixStreamConnection = StreamServerConnection<UnixStreamTraits>;

// Starts connecting to path; takes the path as it is and cannot fail.
std::shared_ptr<ProtocolUnixStreamClient> NewProtocolUnixStreamClient(const std::string& path,
                                                                      int64_t readBufferSize);
// Creates the socket at path and starts accepting; refuses a path where anything exists.
Result<std::shared_ptr<ProtocolUnixStreamServer>> NewProtocolUnixStreamServer(
    const std::string& path, int64_t readBufferSize);

}  // namespace chanweave
