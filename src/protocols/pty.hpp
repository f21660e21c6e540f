// The pseudo-terminal endpoint: a new terminal pair whose slave end is published as a symbolic
// link, so that any program can open it like a serial device.
//
// ProtocolPTYDevice: one reader thread (the only one that puts on and closes chunks_); Send from
// the topology's thread, Close from any thread, both possibly while the reader waits in a read.
// No lock of its own: master_ locks itself, slave_ is an atomic number taken once by Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "protocols/common.hpp"
#include "support/descriptor.hpp"
#include "support/error.hpp"

namespace chanweave {

class ProtocolPTYDevice : public Protocol, public Source, public Sink {
 public:
  ProtocolPTYDevice(int64_t readBufferSize, std::string path, DescriptorPtr master, int slave);
  ~ProtocolPTYDevice() override;

  void Close() override;
  ProtocolName GetProtocol() const override { return kProtocolPTY; }
  ChunkQueuePtr GetChunkSource() override { return chunks_; }
  Error Send(const ChunkPtr& chunk) override;

  int64_t readBufferSize() const { return readBufferSize_; }
  const std::string& path() const { return *path_; }

 private:
  friend Result<std::shared_ptr<ProtocolPTYDevice>> NewProtocolPTYDevice(const std::string&, int64_t);
  void startReceiving();

  const int64_t readBufferSize_;
  const SharedText path_;
  // The pair: the master carries all traffic; the slave is only held open, so that programs
  // opening and closing the link never hang the master up.
  const DescriptorPtr master_;
  std::atomic<int> slave_;
  const ChunkQueuePtr chunks_;
};

// Creates the pair, links path to its terminal and starts the reader; a size of 0 or less reads
// 1024 bytes at most. Refuses to replace anything that exists at path.
Result<std::shared_ptr<ProtocolPTYDevice>> NewProtocolPTYDevice(const std::string& path,
                                                              int64_t readBufferSize);

}  // namespace chanweave
