/*
 * Feeds FFmpeg's HLS demuxer through wrapped AVIOContexts. Install() opens the top playlist and
 * hooks the context's open and close calls; after that each nested URL goes through IoOpen, Open
 * and Wrap, and its bytes are pulled by ReadStream. Open sorts a URL into decrypting segment, key,
 * playlist or plain segment. A playlist must be read before its keys, because NotePlaylist
 * collects the key URIs that Open later recognises. Segment bytes can be copied on their way into
 * AppendSegmentBytes, which cuts them into packets for TakeRawPackets().
 */
#include "stream/HlsIoHooks.h"

#include <cstring>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "Tz/MyPrintf.h"
#include "common/RedactSecrets.h"
#include "stream/HlsPlaylist.h"

// Lives as the opaque of its AVIOContext until IoClose or Release deletes it, closing `inner` with
// it.
struct HlsIoHooks::Stream_t {
  HlsIoHooks* hooks = nullptr;
  AVIOContext* inner = nullptr; // null: served from `prefix` alone
  std::vector<uint8_t> prefix;  // bytes read ahead, served first
  size_t position = 0;
  bool segment = false;
};

namespace {

constexpr int IO_BUFFER_SIZE = 32768;

bool StartsWith(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

// Reads until `wanted` bytes are in `bytes` or the input ends.
int ReadUpTo(AVIOContext* pb, std::vector<uint8_t>& bytes, size_t wanted) {
  // The vector grows by one chunk ahead of each read and is cut back to what arrived, so its size
  // is the count of bytes read. The end of the input gives 0 even when short, so callers check the
  // size: with 17 wanted and a 16-byte input this returns 0 and leaves 16.
  while (bytes.size() < wanted) {
    size_t const before = bytes.size();
    size_t const chunk = std::min<size_t>(wanted - before, IO_BUFFER_SIZE);
    bytes.resize(before + chunk);
    int const n = avio_read_partial(pb, bytes.data() + before, static_cast<int>(chunk));
    if (n <= 0) {
      bytes.resize(before);
      return n == 0 || n == AVERROR_EOF ? 0 : n;
    }
    bytes.resize(before + static_cast<size_t>(n));
  }
  return 0;
}

} // namespace

HlsIoHooks::HlsIoHooks(Settings_t settings) : m_settings(std::move(settings)) {
  m_topScheme = GetUrlScheme(m_settings.topUrl);
  m_whitelist = Whitelist(m_topScheme);
}

HlsIoHooks::~HlsIoHooks() { Release(); }

// tcp and tls are listed because HTTP(S) runs on them and FFmpeg checks nested protocols against
// the same list; crypto wraps encrypted segments. An empty result means that no list is set, which
// leaves FFmpeg's own rules.
std::string HlsIoHooks::Whitelist(std::string const& topScheme) {
  if (topScheme == "http" || topScheme == "https") {
    return "http,https,tcp,tls,crypto";
  }
  if (topScheme == "file" || topScheme.empty()) {
    return "file,crypto";
  }
  return {};
}

bool HlsIoHooks::HasInterfaceOption() {
  AVClass const* tcp = avio_protocol_get_class("tcp");
  return tcp != nullptr && av_opt_find(&tcp, "interface", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// 32 characters are read as hex pairs, "0A" giving 0 * 16 + 10 = 10; 16 characters are taken as
// raw bytes. One character that is not hex fails the whole long form.
bool HlsIoHooks::ParseKey(std::string const& text, std::array<uint8_t, 16>& key) {
  if (text.size() == 32) {
    for (size_t i = 0; i < 16; ++i) {
      auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
          return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
          return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
          return c - 'A' + 10;
        }
        return -1;
      };
      int const high = nibble(text[2 * i]);
      int const low = nibble(text[2 * i + 1]);
      if (high < 0 || low < 0) {
        return false;
      }
      key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
  }
  if (text.size() == 16) {
    std::memcpy(key.data(), text.data(), 16);
    return true;
  }
  return false;
}

bool HlsIoHooks::IsAllowed(std::string const& url, std::string const& topScheme) {
  std::string const scheme = GetUrlScheme(url);
  if (topScheme == "http" || topScheme == "https") {
    return scheme == "http" || scheme == "https";
  }
  if (topScheme == "file" || topScheme.empty()) {
    return scheme == "file" || scheme.empty();
  }
  // Under any other kind of top URL, only its own scheme may be opened.
  return scheme == topScheme;
}

void HlsIoHooks::SetRequestOptions(Settings_t const& settings, std::string const& url, AVDictionary** options) {
  if (settings.rwTimeoutUs > 0) {
    av_dict_set_int(options, "rw_timeout", settings.rwTimeoutUs, 0);
  }
  std::string const scheme = GetUrlScheme(url);
  if (scheme == "http" || scheme == "https") {
    if (!settings.host.empty() &&
        GetUrlHost(url) == GetUrlHost(settings.hostTarget.empty() ? settings.topUrl : settings.hostTarget)) {
      av_dict_set(options, "headers", ("Host: " + settings.host + "\r\n").c_str(), 0);
    } else {
      // A null value deletes the entry, so a Host header already in the options does not travel on
      // to another host.
      av_dict_set(options, "headers", nullptr, 0);
    }
    if (!settings.interfaceName.empty() && HasInterfaceOption()) {
      av_dict_set(options, "interface", settings.interfaceName.c_str(), 0);
    }
  }
}

int HlsIoHooks::FetchText(std::string const& url, AVIOInterruptCB const* interrupt, Settings_t const& settings,
                          std::string& text) {
  AVDictionary* options = nullptr;
  SetRequestOptions(settings, url, &options);
  std::string const whitelist = Whitelist(GetUrlScheme(url));
  if (!whitelist.empty()) {
    av_dict_set(&options, "protocol_whitelist", whitelist.c_str(), 0);
  }
  AVIOContext* pb = nullptr;
  int ret = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, interrupt, &options);
  av_dict_free(&options);
  if (ret < 0) {
    return ret;
  }
  std::vector<uint8_t> bytes;
  ret = ReadUpTo(pb, bytes, MAX_PLAYLIST_SIZE);
  avio_closep(&pb);
  if (ret < 0) {
    return ret;
  }
  text.assign(bytes.begin(), bytes.end());
  return 0;
}

int HlsIoHooks::Install(AVFormatContext* context) {
  m_defaultOpen = context->io_open;
  m_defaultClose = context->io_close2;
  m_interrupt = context->interrupt_callback;
  if (!m_whitelist.empty()) {
    av_freep(&context->protocol_whitelist);
    context->protocol_whitelist = av_strdup(m_whitelist.c_str());
  }
  context->opaque = this;
  AVIOContext* top = nullptr;
  AVDictionary* options = nullptr;
  int const ret = Open(context, &top, m_settings.topUrl, &options, true);
  av_dict_free(&options);
  if (ret < 0) {
    return ret;
  }
  m_top = top;
  context->pb = top;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->io_open = &HlsIoHooks::IoOpen;
  context->io_close2 = &HlsIoHooks::IoClose;
  return 0;
}

void HlsIoHooks::Release() {
  if (m_top == nullptr) {
    return;
  }
  // Fetched before m_top is freed. avio_context_free() then nulls m_top, so a second call, such as
  // the destructor's, does nothing.
  auto* stream = static_cast<Stream_t*>(m_top->opaque);
  m_wrapped.erase(m_top);
  if (stream->inner != nullptr) {
    avio_closep(&stream->inner);
  }
  delete stream;
  // Freed through the context because FFmpeg may have replaced the buffer that Wrap() allocated;
  // avio_context_free() does not free it.
  av_freep(&m_top->buffer);
  avio_context_free(&m_top);
}

std::vector<uint8_t> HlsIoHooks::TakeRawPackets() {
  std::vector<uint8_t> raw;
  raw.swap(m_raw);
  return raw;
}

int HlsIoHooks::IoOpen(AVFormatContext* context, AVIOContext** pb, char const* url, int /*flags*/,
                       AVDictionary** options) {
  auto* hooks = static_cast<HlsIoHooks*>(context->opaque);
  if (hooks == nullptr || url == nullptr) {
    return AVERROR(EINVAL);
  }
  return hooks->Open(context, pb, url, options, false);
}

int HlsIoHooks::IoClose(AVFormatContext* context, AVIOContext* pb) {
  auto* hooks = static_cast<HlsIoHooks*>(context->opaque);
  if (hooks == nullptr || pb == nullptr) {
    return 0;
  }
  // A context missing from m_wrapped has no Stream_t of ours in its opaque, so it goes to the
  // default closer untouched.
  if (hooks->m_wrapped.erase(pb) == 0) {
    return hooks->m_defaultClose != nullptr ? hooks->m_defaultClose(context, pb) : avio_close(pb);
  }
  auto* stream = static_cast<Stream_t*>(pb->opaque);
  if (stream->inner != nullptr) {
    hooks->m_defaultClose != nullptr ? hooks->m_defaultClose(context, stream->inner) : avio_close(stream->inner);
  }
  delete stream;
  av_freep(&pb->buffer);
  avio_context_free(&pb);
  return 0;
}

int HlsIoHooks::ReadStream(void* opaque, uint8_t* buffer, int size) {
  auto* stream = static_cast<Stream_t*>(opaque);
  int n = 0;
  // Bytes read ahead go first, and a call does not continue from them into `inner`: with 7 bytes
  // ahead and a size of 32768, the first call gives 7 and the next one reads `inner`.
  if (stream->position < stream->prefix.size()) {
    n = static_cast<int>(std::min<size_t>(static_cast<size_t>(size), stream->prefix.size() - stream->position));
    std::memcpy(buffer, stream->prefix.data() + stream->position, static_cast<size_t>(n));
    stream->position += static_cast<size_t>(n);
  } else if (stream->inner != nullptr) {
    n = avio_read_partial(stream->inner, buffer, size);
    if (n == 0) {
      return AVERROR_EOF;
    }
    if (n < 0) {
      return n;
    }
  } else {
    return AVERROR_EOF;
  }
  // The read-ahead bytes pass here too, so the tap gets a segment from its first byte.
  if (stream->segment && stream->hooks->m_settings.tapSegments) {
    stream->hooks->AppendSegmentBytes(buffer, static_cast<size_t>(n));
  }
  return n;
}

// Takes ownership of `stream`: on failure it is closed and deleted here, and the caller must not
// touch it again.
AVIOContext* HlsIoHooks::Wrap(Stream_t* stream) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_SIZE));
  AVIOContext* pb = buffer == nullptr ? nullptr
                                      : avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, stream, &HlsIoHooks::ReadStream,
                                                           nullptr, nullptr);
  if (pb == nullptr) {
    av_free(buffer);
    if (stream->inner != nullptr) {
      avio_closep(&stream->inner);
    }
    delete stream;
    return nullptr;
  }
  pb->seekable = 0;
  m_wrapped.insert(pb);
  return pb;
}

void HlsIoHooks::NotePlaylist(std::string const& text, std::string const& url) {
  HlsKeyInfo_t const info = ScanHlsMediaPlaylist(text, url);
  m_keyUris.insert(info.uris.begin(), info.uris.end());
  // AES-128 replaces SAMPLE-AES and then stays, while SAMPLE-AES only replaces "none". A master
  // playlist leaves the end flag as it was.
  if (info.aes128) {
    m_keyType.store(1);
  } else if (info.sampleAes && m_keyType.load() == 0) {
    m_keyType.store(2);
  }
  if (!info.master) {
    m_endList.store(info.endList);
  }
}

// Bytes short of a whole packet wait in m_segment for the next call: 400 aligned bytes give two
// packets (376) and keep 24.
void HlsIoHooks::AppendSegmentBytes(uint8_t const* data, size_t size) {
  constexpr size_t PACKET = 188;
  m_segment.insert(m_segment.end(), data, data + size);
  size_t position = 0;
  size_t const total = m_segment.size();
  while (total - position >= PACKET) {
    uint8_t const* p = m_segment.data() + position;
    // Out of sync, a 0x47 may be a payload byte, so it counts only if another stands 188 bytes
    // later, provided that byte has already arrived. Once in sync, the byte at the packet start is
    // enough. A mismatch moves on by one byte and starts the search again.
    if (p[0] != 0x47 || (!m_segmentSynced && total - position >= 2 * PACKET && p[PACKET] != 0x47)) {
      m_segmentSynced = false;
      ++position;
      continue;
    }
    m_segmentSynced = true;
    m_raw.insert(m_raw.end(), p, p + PACKET);
    position += PACKET;
  }
  m_segment.erase(m_segment.begin(), m_segment.begin() + static_cast<std::ptrdiff_t>(position));
}

int HlsIoHooks::Open(AVFormatContext* context, AVIOContext** pb, std::string const& url, AVDictionary** options,
                     bool top) {
  std::string target = url;
  bool const crypto = StartsWith(url, "crypto+") || StartsWith(url, "crypto:");
  if (crypto) {
    // Both prefixes are 7 characters long; without them the scheme and host checks below see the
    // inner URL.
    target = url.substr(7);
  }
  if (!top && !IsAllowed(target, m_topScheme)) {
    Tz::MyPrintf("HlsIoHooks: Refused to open %s", RedactSecrets(url).c_str());
    return AVERROR(EPERM);
  }
  SetRequestOptions(m_settings, target, options);

  if (crypto) {
    m_keyType.store(1);
    if (m_settings.keyConfigured) {
      char hex[33];
      for (size_t i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", m_settings.key[i]);
      }
      av_dict_set(options, "key", hex, 0);
      std::memset(hex, 0, sizeof hex);
      m_keyLoaded.store(true);
    }
    // Set before the key check, so that after a refusal the getters show decryption without a
    // loaded key.
    m_decrypting.store(true);
    if (!m_keyLoaded.load()) {
      Tz::MyPrintf("HlsIoHooks: No key for the encrypted segment %s", RedactSecrets(target).c_str());
      return AVERROR(EACCES);
    }
  }

  // These URIs come from playlists read earlier. `segment` stays false for a key, so its bytes are
  // not tapped.
  if (!crypto && !top && m_keyUris.count(target) != 0) {
    auto* stream = new Stream_t;
    stream->hooks = this;
    if (m_settings.keyConfigured) {
      stream->prefix.assign(m_settings.key.begin(), m_settings.key.end());
      m_keyLoaded.store(true);
    } else {
      AVIOContext* inner = nullptr;
      int const ret = m_defaultOpen(context, &inner, url.c_str(), AVIO_FLAG_READ, options);
      if (ret < 0) {
        delete stream;
        m_keyLoaded.store(false);
        return ret;
      }
      // One byte more than a key, so that a longer reply is noticed and not cut down to a valid
      // length.
      ReadUpTo(inner, stream->prefix, 17);
      m_defaultClose(context, inner);
      m_keyLoaded.store(stream->prefix.size() == 16);
    }
    *pb = Wrap(stream);
    return *pb == nullptr ? AVERROR(ENOMEM) : 0;
  }

  AVIOContext* inner = nullptr;
  int ret = 0;
  if (top) {
    // FFmpeg's own opener wants the context's URL, which is not set yet.
    if (!m_whitelist.empty()) {
      av_dict_set(options, "protocol_whitelist", m_whitelist.c_str(), 0);
    }
    ret = avio_open2(&inner, url.c_str(), AVIO_FLAG_READ, &m_interrupt, options);
  } else {
    // The full URL is passed, prefix included, so that FFmpeg's crypto protocol decrypts what is
    // read.
    ret = m_defaultOpen(context, &inner, url.c_str(), AVIO_FLAG_READ, options);
  }
  if (ret < 0) {
    return ret;
  }
  // Each I/O is closed by the counterpart of the call that opened it.
  auto CloseInner = [&](AVIOContext*& io) {
    if (top) {
      avio_closep(&io);
    } else {
      m_defaultClose(context, io);
      io = nullptr;
    }
  };
  auto* stream = new Stream_t;
  stream->hooks = this;
  // Seven bytes tell a playlist from a segment; they stay in `prefix` and are served first. A
  // decrypting open is taken as a segment without looking.
  ret = crypto ? 0 : ReadUpTo(inner, stream->prefix, 7);
  if (ret < 0) {
    CloseInner(inner);
    delete stream;
    return ret;
  }
  bool const playlist = !crypto && stream->prefix.size() == 7 && std::memcmp(stream->prefix.data(), "#EXTM3U", 7) == 0;
  if (playlist) {
    // Continues after the seven bytes already held. The input can be closed at once because the
    // text is then served from memory.
    ret = ReadUpTo(inner, stream->prefix, MAX_PLAYLIST_SIZE);
    CloseInner(inner);
    if (ret < 0) {
      delete stream;
      return ret;
    }
    NotePlaylist(std::string(stream->prefix.begin(), stream->prefix.end()), target);
  } else {
    stream->inner = inner;
    stream->segment = true;
    m_segment.clear(); // a new segment: what the last left unfinished is dropped
    m_segmentSynced = false;
  }
  *pb = Wrap(stream);
  return *pb == nullptr ? AVERROR(ENOMEM) : 0;
}
