/*
 * Turns the transport stream bytes read by the receiver into packets sent at paced times. Two
 * threads share the work: the receiver's thread copies each read, has it split into packets and
 * puts these into a bounded queue, while a processing thread takes them out, has a calculator give
 * each one a time and hands it to the scheduler, which passes it to SendPacket. The input bitrate
 * measured on the queueing side gates the processing side: nothing leaves the queue until a first
 * rate is known.
 */
#include "stream/FfmpegHlsTsInput.h"

#include <chrono>
#include <cstring>

#include "Tz/MyPrintf.h"

namespace {
constexpr size_t PACKET_SIZE = Oru::TsPacket::SIZE;
} // namespace

// The first queue has room for exactly one measuring window. Only packets that were queued count
// towards the window and nothing drains the queue before the first rate, so a smaller queue could
// not complete it.
FfmpegHlsTsInput::FfmpegHlsTsInput()
    : m_queue(std::make_shared<Tz::CMessageQueue<Oru::TsPacket>>(TS_BITRATE_CALCULATOR_PACKET_NUM)),
      m_processThread(Tz::CFunctor<bool()>::FromCallable([this] { return ProcessPackets(); }), "ORU-HlsPacketPro",
                      Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()) {
  m_scheduler.Subscribe(Oru::TsRealTimeScheduler::PacketFunctor_t::FromCallable(
      [this](Oru::TsPacket const& packet) { SendScheduledPacket(packet); }));
  m_extractor.Subscribe(
      Oru::TsExtractor::PacketFunctor_t::FromCallable([this](Oru::TsPacket const& packet) { QueuePacket(packet); }));
  SetHlsCalculator(false);
  m_scheduler.EnableSchedule(true);
  // The receiver wants its tap set before the first Start.
  m_receiver.SetTsTap(FfmpegHlsReceiver::TsTapFunctor_t::FromCallable(
      [this](uint8_t const* data, size_t size) { PutRead(data, size); }));
  m_receiver.Start(); // connects as soon as a configuration names a URL
  m_processThread.Run();
}

FfmpegHlsTsInput::~FfmpegHlsTsInput() {
  // Ends a flow-control wait in PutRead; otherwise the receiver's Stop would wait for a read that
  // is itself waiting for room.
  m_forward.store(false);
  m_receiver.Stop(); // no read is queued after this
  {
    std::unique_lock<std::mutex> lock(m_processLock);
    m_processPackets = false;
    // Handshake with ProcessPackets: 1 asks for the end, 2 is its answer, given just before its
    // last pass returns false.
    m_processPauseState = 1;
    m_processWake.notify_all();
    m_processWake.wait(lock, [this] { return m_processPauseState == 2; });
  }
  m_processThread.Cancel();
  m_scheduler.EnableSchedule(false);
  FlushRepeatedLines();
}

void FfmpegHlsTsInput::SendScheduledPacket(Oru::TsPacket const& packet) { SendPacket(packet); }

// Callers hold their own reference, so a queue replaced by SetHlsQueueSize stays valid until they
// finish with it.
std::shared_ptr<Tz::CMessageQueue<Oru::TsPacket>> FfmpegHlsTsInput::GetQueue() const {
  std::lock_guard<std::mutex> guard(m_queueLock);
  return m_queue;
}

bool FfmpegHlsTsInput::Start() {
  m_forward.store(true);
  m_receiver.Start(true);
  {
    std::lock_guard<std::mutex> guard(m_processLock);
    m_processPackets = true;
  }
  m_processWake.notify_all();
  m_scheduler.EnableSchedule(true);
  return true;
}

// Stops from the input towards the output, so that the queue, scheduler and extractor are emptied
// only when neither thread is using them. The last m_inputBitrate is kept, so after a restart the
// output does not wait for a new measurement.
bool FfmpegHlsTsInput::Stop() {
  m_forward.store(false);
  m_receiver.Stop(); // waits for the read being queued
  {
    std::lock_guard<std::mutex> guard(m_processLock);
    m_processPackets = false;
  }
  m_scheduler.EnableSchedule(false); // releases a packet waiting for its time
  {
    std::unique_lock<std::mutex> lock(m_processLock);
    m_processWake.notify_all();
    // A pass that has already begun may still hold a packet; clearing m_processPackets only
    // prevents the next one.
    m_processWake.wait(lock, [this] { return !m_processing; });
  }
  std::shared_ptr<Tz::CMessageQueue<Oru::TsPacket>> const queue = GetQueue();
  Oru::TsPacket packet;
  while (queue->TryGet(packet)) {
  }
  m_scheduler.Clear();
  m_extractor.Reset();
  {
    std::lock_guard<std::mutex> guard(m_inputRateLock);
    m_inputBitrateCalculator.Reset();
    m_inputPacketCounter = 0;
  }
  FlushRepeatedLines();
  return true;
}

bool FfmpegHlsTsInput::Configure(Oru::HlsInputConfig_t const& config) {
  m_receiver.Configure(config);
  return true;
}

Oru::HlsStatus_t FfmpegHlsTsInput::GetStatus(bool /*detailed*/) {
  Oru::HlsStatus_t status = m_receiver.GetStatus();
  status.extra = m_statusExtra;
  return status;
}

std::vector<Oru::HlsInputProfile_t> FfmpegHlsTsInput::GetProfileList() { return m_receiver.GetProfileList(); }

void FfmpegHlsTsInput::SetControlOutputRate(bool control) { m_controlOutputRate.store(control); }
void FfmpegHlsTsInput::SetHlsOutputRate(uint32_t bitsPerSecond) { m_hlsOutputRate.store(bitsPerSecond); }
void FfmpegHlsTsInput::SetReadTimeOutSeconds(unsigned long seconds) { m_receiver.SetReadTimeOutSeconds(seconds); }
unsigned long FfmpegHlsTsInput::GetReadTimeOutSeconds() const { return m_receiver.GetReadTimeOutSeconds(); }

// The first call always creates a calculator, because none exists yet; later calls with the same
// kind change nothing. A pass in progress keeps its own reference to the old calculator and
// finishes its packet there.
void FfmpegHlsTsInput::SetHlsCalculator(bool hls) {
  std::lock_guard<std::mutex> guard(m_calculatorLock);
  if (m_calculator != nullptr && hls == m_hlsCalculator) {
    return;
  }
  auto const schedule = Oru::TsTimestampCalculator::TimedFunctor_t::FromCallable(
      [this](Oru::TsPacket const& packet, unsigned long time) { SchedulePacket(packet, time); });
  std::shared_ptr<Oru::TsTimestampCalculator> calculator;
  if (hls) {
    calculator = std::make_shared<Oru::HlsTsTimestampCalculator>();
  } else {
    calculator = std::make_shared<Oru::TsTimestampCalculator>();
  }
  calculator->Subscribe(schedule);
  m_calculator = calculator;
  m_hlsCalculator = hls;
  m_outputRateSet = false; // the new calculator gets its rate with the next packet
}

// Zero and the current size are ignored. A new size starts with an empty queue: packets waiting in
// the old one are not carried over.
void FfmpegHlsTsInput::SetHlsQueueSize(unsigned long packets) {
  if (packets == 0 || packets == m_queueCapacity.load()) {
    return;
  }
  std::lock_guard<std::mutex> guard(m_queueLock);
  m_queue = std::make_shared<Tz::CMessageQueue<Oru::TsPacket>>(static_cast<uint32_t>(packets));
  m_queueCapacity.store(packets);
}

void FfmpegHlsTsInput::SchedulePacket(Oru::TsPacket const& packet, unsigned long time) {
  m_scheduler.SchedulePacket(packet, time);
}

// Takes whole packets only: 1880 bytes are ten packets, while 1900 bytes are refused entirely.
bool FfmpegHlsTsInput::PutRead(uint8_t const* data, size_t size) {
  if (data == nullptr || size == 0) {
    return false;
  }
  if (size % PACKET_SIZE != 0) {
    Tz::MyPrintf("Invalid Packet length %d", static_cast<int>(size));
    return false;
  }
  // Flow control: a full queue holds the reader instead of dropping. Only
  // while the output runs: before the first measurement nothing drains the
  // queue, and holding the read that completes the measurement would stall
  // the input for good.
  std::shared_ptr<Tz::CMessageQueue<Oru::TsPacket>> const queue = GetQueue();
  // Only the remainder modulo 256 counts as needed room: a read of 56400 bytes is 300 packets and
  // counts as 44.
  uint64_t const packets = size / PACKET_SIZE;
  while (m_forward.load() && m_inputBitrate.load() != 0 && queue->Count() + (packets % 256) > m_queueCapacity.load()) {
    Tz::CThread::Sleep(10);
  }
  auto buffer = Tz::CSlice<unsigned char>::Allocate(size);
  std::memcpy(buffer.GetData(), data, size);
  m_extractor.PutBuffer(buffer, 0);
  return true;
}

// A packet that finds no room within the wait is dropped and left out of the bitrate. Drops are
// counted and logged as one line by the next packet that gets in, so five failures in a row give
// one message.
void FfmpegHlsTsInput::QueuePacket(Oru::TsPacket const& packet) {
  std::shared_ptr<Tz::CMessageQueue<Oru::TsPacket>> const queue = GetQueue();
  if (!queue->Put(packet, MAX_ENQUEUE_WAIT_MS)) {
    m_overflows.fetch_add(1);
    return;
  }
  m_queuedTotal.fetch_add(1);
  if (uint64_t const dropped = m_overflows.exchange(0); dropped != 0) {
    Tz::MyPrintf("FfmpegHlsTsInput receive packets overflow (%llu packets dropped)",
                 static_cast<unsigned long long>(dropped));
  }
  UpdateInputBitrate(packet);
}

void FfmpegHlsTsInput::UpdateInputBitrate(Oru::TsPacket const& packet) {
  std::lock_guard<std::mutex> guard(m_inputRateLock);
  m_inputBitrateCalculator.PutTsPacket(packet);
  if (++m_inputPacketCounter < TS_BITRATE_CALCULATOR_PACKET_NUM) {
    return;
  }
  uint32_t const bitrate = m_inputBitrateCalculator.CalculateBitrate();
  // A window without a usable rate keeps the previous one, so a known rate never falls back to 0
  // and halts the output.
  if (bitrate != 0) {
    m_inputBitrate.store(bitrate);
  } else {
    Tz::MyPrintf("Input bitrate is 0!");
  }
  m_inputBitrateCalculator.Reset();
  m_inputPacketCounter = 0;
}

bool FfmpegHlsTsInput::ProcessPackets() {
  std::unique_lock<std::mutex> lock(m_processLock);
  // Declared after the lock, so it is destroyed first: every return wakes Stop and the destructor
  // while the state they test is still guarded.
  struct Notify_t {
    std::condition_variable& wake;
    ~Notify_t() { wake.notify_all(); }
  } const notify{m_processWake};
  // Tested before m_processPackets, which the destructor clears too; in the other order the
  // request would never be answered.
  if (m_processPauseState == 1) {
    m_processPauseState = 2;
    return false;
  }
  if (!m_processPackets) {
    m_processWake.wait_for(lock, std::chrono::milliseconds(100));
    return true;
  }
  if (m_inputBitrate.load() == 0) {
    m_processWake.wait_for(lock, std::chrono::milliseconds(10));
    return true;
  }
  // Set under the lock and then unlocked, so that Stop can get in and disable the scheduler while
  // this pass waits on a packet.
  m_processing = true;
  lock.unlock();
  std::shared_ptr<Tz::CMessageQueue<Oru::TsPacket>> const queue = GetQueue();
  Oru::TsPacket packet;
  if (queue->Get(packet, MAX_DEQUEUE_WAIT_MS)) {
    if (uint64_t const waits = m_emptyWaits.exchange(0); waits != 0) {
      Tz::MyPrintf("Message queue empty! (%llu times)", static_cast<unsigned long long>(waits));
    }
    UpdateOutputBitrateAtIntervals();
    // Only the reference is taken under the lock. PutPacket leads into the scheduler, which may
    // hold the packet until its time, and SetHlsCalculator must not wait for that.
    std::shared_ptr<Oru::TsTimestampCalculator> calculator;
    {
      std::lock_guard<std::mutex> guard(m_calculatorLock);
      calculator = m_calculator;
    }
    calculator->PutPacket(packet);
  } else if (!Tz::CThread::IsCurrentCancelled()) {
    m_emptyWaits.fetch_add(1);
  }
  lock.lock();
  m_processing = false;
  return true;
}

// Sets the rate with the first packet of a new calculator and then once per window, so a changed
// SetControlOutputRate or SetHlsOutputRate takes effect at the next interval, not at once. With
// control on, the output follows the measured input rate.
void FfmpegHlsTsInput::UpdateOutputBitrateAtIntervals() {
  std::lock_guard<std::mutex> guard(m_calculatorLock);
  ++m_outputPacketCounter;
  if (m_outputRateSet && m_outputPacketCounter < TS_BITRATE_CALCULATOR_PACKET_NUM) {
    return;
  }
  m_outputRateSet = true;
  m_outputPacketCounter = 0;
  m_calculator->SetOutputRate(m_controlOutputRate.load() ? m_inputBitrate.load() : m_hlsOutputRate.load());
}

// Pending counts are otherwise logged only by the next success, which may not come once the flow
// has stopped.
void FfmpegHlsTsInput::FlushRepeatedLines() {
  if (uint64_t const dropped = m_overflows.exchange(0); dropped != 0) {
    Tz::MyPrintf("FfmpegHlsTsInput receive packets overflow (%llu packets dropped)",
                 static_cast<unsigned long long>(dropped));
  }
  if (uint64_t const waits = m_emptyWaits.exchange(0); waits != 0) {
    Tz::MyPrintf("Message queue empty! (%llu times)", static_cast<unsigned long long>(waits));
  }
}
