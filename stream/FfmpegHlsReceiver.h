#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Oru/BitrateCalculator.h"
#include "Oru/HlsInputConfig.h"
#include "Oru/Program.h"
#include "Tz/CDelegate.h"
#include "Tz/CThread.h"
#include "stream/HlsIoHooks.h"

// The engine under the HLS container: lists the variants of a master playlist
// as profiles, opens the selected one (or a media playlist given directly),
// analyses it into a program map and hands every packet to its subscribers.
// One thread, "ORU-HlsIn", runs a state machine over the HLS status (see
// Oru::HlsStatus_t); it sleeps whenever it waits for a configuration or a
// selection. Blocking FFmpeg calls are aborted when the receiver stops and
// when a read takes longer than the read time-out.
//
// The profiles come from the master playlist's own text, so a variant that
// cannot be opened (broken, or encrypted without a key) leaves the others
// selectable. In mode 1 only a playlist that ends (#EXT-X-ENDLIST) ends the
// stream for good (status 7); a live playlist whose reload fails is opened
// again.
//
// Packet and program-map callbacks run on the thread; packet callbacks run
// with the receiver's lock held and must not call Configure, Start or Stop.
class FfmpegHlsReceiver {
public:
  static constexpr uint32_t PROGRAM_NUM = 48;
  static constexpr uint32_t VIDEO_PID = 49;
  static constexpr uint32_t AUDIO_PID = 51;
  static constexpr unsigned long DEFAULT_READ_TIMEOUT_SECONDS = 30;

  enum KeyType : int32_t { KEY_NONE = 0, KEY_AES_128 = 1, KEY_SAMPLE_AES = 2 };

  using ProgramMap_t = std::map<unsigned int, Oru::Program>;
  using PacketFunctor_t = Tz::CFunctor<void(AVPacket*, AVStream*)>;
  using ProgramMapFunctor_t = Tz::CFunctor<void(ProgramMap_t const&)>;
  // Raw transport stream of the segments read: whole 188-byte packets.
  using TsTapFunctor_t = Tz::CFunctor<void(uint8_t const*, size_t)>;

  FfmpegHlsReceiver();
  ~FfmpegHlsReceiver();
  FfmpegHlsReceiver(FfmpegHlsReceiver const&) = delete;
  FfmpegHlsReceiver& operator=(FfmpegHlsReceiver const&) = delete;

  void Configure(Oru::HlsInputConfig_t const& config);
  // Transport-stream mode, set before the first Start: segments are read
  // without stream analysis and their bytes go to `tap` (called on the
  // thread, without the lock, after each read); the configured `host` is
  // sent as the Host header to the configured URL's host; a change of key
  // alone keeps the profile list.
  void SetTsTap(TsTapFunctor_t const& tap);
  // `reconnect`: a stopped receiver connects again with its configuration.
  void Start(bool reconnect = false);
  // Returns once the thread has stopped: after the packet in delivery (a
  // blocked read is aborted). From status 6 the status becomes 0. Called on
  // the thread itself (from a callback) it only asks the thread to stop.
  void Stop();
  // For an owner that holds the receiver in a shared_ptr: the thread keeps
  // the receiver alive while it runs a pass, so that the owner may release
  // it from inside a callback (it is then destroyed when the pass ends).
  void SetKeepAlive(std::weak_ptr<FfmpegHlsReceiver> const& self);
  // True on the receiver's own thread.
  bool IsOwnThread() const;

  Oru::HlsStatus_t GetStatus() const;
  uint32_t GetBitrate() const;
  std::vector<Oru::HlsInputProfile_t> GetProfileList() const;

  // Subscribers are called the first subscribed first; the packet is freed
  // after the callbacks return (a subscriber may take its contents).
  void SubscribeAvPacket(PacketFunctor_t const& functor);
  void UnsubscribeAvPacket(PacketFunctor_t const& functor);
  void SubscribeProgramMap(ProgramMapFunctor_t const& functor);
  void UnsubscribeProgramMap(ProgramMapFunctor_t const& functor);

  void SetReadTimeOutSeconds(unsigned long seconds);
  unsigned long GetReadTimeOutSeconds() const;
  uint64_t GetLastSystemTimeTicks() const;
  bool IsRunning() const;
  uint32_t Translate(int32_t keyType) const;

  // Program 48 of the context's streams: the first video stream (PID 49) and
  // every audio stream (51, 52, ...), each PID also written to the stream's
  // `id`; `selection` receives stream index -> 1 for those streams.
  static ProgramMap_t GetProgramMapFromContext(AVFormatContext* context, unsigned int value,
                                               std::map<unsigned int, unsigned int>& selection);

private:
  bool CheckThreadState();
  void CheckHlsState(std::unique_lock<std::mutex>& lock);
  void Connect(std::unique_lock<std::mutex>& lock);
  bool OpenStream(std::unique_lock<std::mutex>& lock, std::string const& url);
  bool OpenInput(AVFormatContext** context, std::string const& url, Oru::HlsInputConfig_t const& config);
  void CloseInput(AVFormatContext** context);
  void CollectInfo();
  void CheckPacketState(std::unique_lock<std::mutex>& lock);
  void ReadAvPackets(std::unique_lock<std::mutex>& lock);
  void SetHlsStatus();
  void SetStatus(uint32_t status);
  // Waits for a change (a configuration, Start, Stop); `milliseconds` 0: no limit.
  void WaitForChange(std::unique_lock<std::mutex>& lock, unsigned long milliseconds);
  void DeliverProgramMap(ProgramMap_t const& map);
  static int InterruptCallback(void* opaque);

  Oru::HlsInputConfig_t m_config;
  std::vector<Oru::HlsInputProfile_t> m_profiles;
  Oru::BitrateCalculator m_bitrate;
  uint32_t m_pauseState = 0; // 0 run, 1 pause requested, 2 paused
  bool m_exiting = false;    // the destructor ends the thread
  bool m_forwardPackets = false;
  bool m_forwarding = false;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  uint64_t m_generation = 0; // counts changes the thread must see
  std::atomic<uint32_t> m_status{0};
  bool m_haveMaster = false;
  AVFormatContext* m_reading = nullptr;
  std::unique_ptr<HlsIoHooks> m_readingHooks;
  std::atomic<HlsIoHooks*> m_callbackHooks{nullptr};
  std::atomic<int32_t> m_keyType{KEY_NONE};
  std::map<unsigned int, unsigned int> m_selection;
  unsigned int m_currentSelection = 0;
  ProgramMap_t m_programMap;
  std::recursive_mutex m_subscriberLock; // held while subscribers are called
  Tz::CDelegate<void(AVPacket*, AVStream*)> m_packetSubscribers;
  Tz::CDelegate<void(ProgramMap_t const&)> m_programMapSubscribers;
  std::atomic<uint64_t> m_lastSystemTime{0};
  std::atomic<bool> m_timeoutLogged{false};
  std::atomic<unsigned long> m_readTimeout{DEFAULT_READ_TIMEOUT_SECONDS};
  std::atomic<bool> m_running{false};
  TsTapFunctor_t m_tap;
  std::atomic<bool> m_keepAlive{false};
  std::weak_ptr<FfmpegHlsReceiver> m_self;
  std::atomic<std::thread::id> m_workerId{};
  bool m_interfaceWarned = false;
  bool m_keyWarned = false;
  Tz::CThread m_thread; // last: stopped before anything above goes
};
