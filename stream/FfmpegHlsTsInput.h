#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Oru/HlsTsInput.h"
#include "Oru/HlsTsTimestampCalculator.h"
#include "Oru/TsBitrateCalculator.h"
#include "Oru/TsExtractor.h"
#include "Oru/TsRealTimeScheduler.h"
#include "Oru/TsTimestampCalculator.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CThread.h"
#include "stream/FfmpegHlsReceiver.h"

// Plays an HLS stream without demultiplexing it: the segments' transport
// stream is cut into 188-byte packets, queued, and re-emitted to the
// subscribers in real time, at the input bitrate measured from the stream's
// PCRs or at a configured output rate. "ORU-HlsIn" (the receiver's thread)
// connects, reads and queues; "ORU-HlsPacketPro" takes packets out and hands
// them to the timestamp calculator, whose scheduler sends them at their time.
// Nothing is sent before TS_BITRATE_CALCULATOR_PACKET_NUM packets have been
// queued and measured.
//
// Subscribers are called on the scheduler's thread; they must not destroy
// the input.
class FfmpegHlsTsInput : public Oru::HlsTsInput {
public:
  static constexpr uint32_t TS_BITRATE_CALCULATOR_PACKET_NUM = 5005;
  static constexpr uint32_t DEFAULT_HLS_OUTPUT_RATE = 50000000;
  static constexpr long MAX_ENQUEUE_WAIT_MS = 300;
  static constexpr unsigned long MAX_DEQUEUE_WAIT_MS = 300;

  FfmpegHlsTsInput();
  ~FfmpegHlsTsInput() override;

  bool Start() override;
  bool Stop() override;
  bool Configure(Oru::HlsInputConfig_t const& config) override;
  Oru::HlsStatus_t GetStatus(bool detailed) override;
  std::vector<Oru::HlsInputProfile_t> GetProfileList() override;
  void SetControlOutputRate(bool control) override;
  void SetHlsOutputRate(uint32_t bitsPerSecond) override;
  void SetHlsCalculator(bool hls) override;
  void SetHlsQueueSize(unsigned long packets) override;
  void SetReadTimeOutSeconds(unsigned long seconds) override;
  unsigned long GetReadTimeOutSeconds() const override;

  // One read of raw transport stream, as the reading thread hands it on: a
  // size that is not a whole number of packets is refused with a line; a
  // full queue holds the caller in 10 ms steps (while the input runs).
  bool PutRead(uint8_t const* data, size_t size);
  // Packets queued since construction, and the last measured input bitrate.
  uint64_t GetQueuedPacketTotal() const { return m_queuedTotal.load(); }
  uint32_t GetInputBitrate() const { return m_inputBitrate.load(); }

private:
  void QueuePacket(Oru::TsPacket const& packet);
  void UpdateInputBitrate(Oru::TsPacket const& packet);
  bool ProcessPackets();
  void UpdateOutputBitrateAtIntervals();
  void SchedulePacket(Oru::TsPacket const& packet, unsigned long time);
  void SendScheduledPacket(Oru::TsPacket const& packet);
  void FlushRepeatedLines();
  std::shared_ptr<Tz::CMessageQueue<Oru::TsPacket>> GetQueue() const;

  FfmpegHlsReceiver m_receiver;
  std::atomic<bool> m_forward{false}; // reads may be queued
  uint64_t m_statusExtra = 0;
  std::atomic<uint32_t> m_inputBitrate{0};
  std::atomic<uint64_t> m_queueCapacity{TS_BITRATE_CALCULATOR_PACKET_NUM};
  mutable std::mutex m_queueLock; // guards the pointer; the queue guards itself
  std::shared_ptr<Tz::CMessageQueue<Oru::TsPacket>> m_queue;
  std::mutex m_processLock;
  std::condition_variable m_processWake;
  uint32_t m_processPauseState = 0;
  bool m_processPackets = false;
  bool m_processing = false;
  uint32_t m_inputPacketCounter = 0; // reading thread only
  std::atomic<uint64_t> m_queuedTotal{0};
  bool m_outputRateSet = false;
  uint32_t m_outputPacketCounter = 0;
  std::mutex m_inputRateLock; // the input calculator: reading thread and Stop
  Oru::TsBitrateCalculator m_inputBitrateCalculator;
  std::mutex m_calculatorLock;
  std::shared_ptr<Oru::TsTimestampCalculator> m_calculator;
  Oru::TsRealTimeScheduler m_scheduler;
  Oru::TsExtractor m_extractor;
  std::atomic<bool> m_controlOutputRate{true};
  bool m_hlsCalculator = false;
  std::atomic<uint32_t> m_hlsOutputRate{DEFAULT_HLS_OUTPUT_RATE};
  // Repeating lines are written once per burst, with the count.
  std::atomic<uint64_t> m_overflows{0};
  std::atomic<uint64_t> m_emptyWaits{0};
  Tz::CThread m_processThread; // last: stopped before anything above goes
};
