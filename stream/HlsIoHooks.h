#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

// The I/O of one HLS reading context, through FFmpeg's public hooks
// (AVFormatContext.io_open / io_close2): every playlist, key and segment the
// "hls" demuxer opens passes through here.
//
// - Only URLs of the top playlist's kind are opened: HTTP(S) below an HTTP(S)
//   playlist, files below a file playlist; "file:", "data:", "concat:" and
//   other schemes named by a remote playlist open nothing. The protocol white
//   list of the context is set to the same effect for FFmpeg's own opens.
// - Playlists are read whole and served from memory; their key URIs, key
//   methods and #EXT-X-ENDLIST are noted.
// - A key URI is never fetched when a key is configured: the configured key is
//   served instead, and it also replaces the key of every decrypting segment
//   open. Without one, a key URI is fetched and counts as loaded only when it
//   gives exactly 16 bytes; a segment is not decrypted with a key that was not
//   loaded.
// - Segment bytes (decrypted) may be tapped: TakeRawPackets() returns the
//   whole 188-byte packets read since the last call, aligned on the sync byte
//   and realigned at every segment join.
// - The "Host:" header, when configured, is sent only to the top URL's host.
//
// All of it runs on the thread that reads the context, except the atomics the
// interrupt callback reads.
class HlsIoHooks {
public:
  struct Settings_t {
    std::string topUrl;
    bool keyConfigured = false;
    std::array<uint8_t, 16> key{};
    std::string host;          // Host header value; empty: none
    std::string hostTarget;    // the URL whose host alone receives it (the configured one)
    bool tapSegments = false;  // keep segment bytes for TakeRawPackets()
    int64_t rwTimeoutUs = 0;   // 0: FFmpeg's default
    std::string interfaceName; // passed as "interface" where the build knows it
  };

  static constexpr size_t MAX_PLAYLIST_SIZE = 4 * 1024 * 1024;

  explicit HlsIoHooks(Settings_t settings);
  ~HlsIoHooks();
  HlsIoHooks(HlsIoHooks const&) = delete;
  HlsIoHooks& operator=(HlsIoHooks const&) = delete;

  // Opens the top playlist as the context's own I/O (custom I/O: FFmpeg does
  // not close it; Release() does) and installs the hooks. `context->opaque`
  // points at this object. A negative AVERROR on failure.
  int Install(AVFormatContext* context);
  // Closes the top playlist's I/O; call after the context is closed.
  void Release();

  // Reads a whole playlist (or any small text) with the same rules, for
  // master playlists that are listed rather than demuxed.
  static int FetchText(std::string const& url, AVIOInterruptCB const* interrupt, Settings_t const& settings,
                       std::string& text);

  // 1 AES-128, 2 SAMPLE-AES, 0 none seen.
  int32_t GetKeyType() const { return m_keyType.load(); }
  // A decrypting segment open has happened (the key check applies).
  bool IsDecrypting() const { return m_decrypting.load(); }
  // The key of the segment being decrypted was loaded.
  bool IsKeyLoaded() const { return m_keyLoaded.load(); }
  // The last playlist read carried #EXT-X-ENDLIST.
  bool SawEndList() const { return m_endList.load(); }
  std::vector<uint8_t> TakeRawPackets();

  // "interface" is an option of this FFmpeg's network protocols.
  static bool HasInterfaceOption();
  // Lowers a hexadecimal or 16-byte key to its bytes; false for any other form.
  static bool ParseKey(std::string const& text, std::array<uint8_t, 16>& key);

private:
  struct Stream_t;

  static int IoOpen(AVFormatContext* context, AVIOContext** pb, char const* url, int flags, AVDictionary** options);
  static int IoClose(AVFormatContext* context, AVIOContext* pb);
  static int ReadStream(void* opaque, uint8_t* buffer, int size);
  static bool IsAllowed(std::string const& url, std::string const& topScheme);
  static void SetRequestOptions(Settings_t const& settings, std::string const& url, AVDictionary** options);
  static std::string Whitelist(std::string const& topScheme);

  int Open(AVFormatContext* context, AVIOContext** pb, std::string const& url, AVDictionary** options, bool top);
  AVIOContext* Wrap(Stream_t* stream);
  void NotePlaylist(std::string const& text, std::string const& url);
  void AppendSegmentBytes(uint8_t const* data, size_t size);

  Settings_t m_settings;
  std::string m_topScheme;
  AVIOInterruptCB m_interrupt{};
  std::string m_whitelist;
  int (*m_defaultOpen)(AVFormatContext*, AVIOContext**, char const*, int, AVDictionary**) = nullptr;
  int (*m_defaultClose)(AVFormatContext*, AVIOContext*) = nullptr;
  AVIOContext* m_top = nullptr;
  std::set<AVIOContext*> m_wrapped;
  std::set<std::string> m_keyUris;
  std::atomic<int32_t> m_keyType{0};
  std::atomic<bool> m_decrypting{false};
  std::atomic<bool> m_keyLoaded{false};
  std::atomic<bool> m_endList{false};
  std::vector<uint8_t> m_segment; // bytes of the current segment not yet aligned
  bool m_segmentSynced = false;
  std::vector<uint8_t> m_raw; // whole packets not yet taken
};
