// Framing on a page's private bridge channel (a Unix stream socket pair): each
// frame is a 4-byte little-endian payload length, a kind byte, a 4-byte
// little-endian call number, then the payload. Pure functions, any thread.
//
//   'c' call   page -> shell   payload: the document's address, "\n", the call's JSON text
//                              (its "id" and "cmd" before its "args": see call_message.h)
//   'r' reply  shell -> page   payload: the reply's JSON text, for the call of that number
//   'e' event  shell -> page   payload: the event's JSON text (call number 0)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace shell::channel_frame {

inline constexpr size_t kHeaderBytes = 9;
inline constexpr char kCall = 'c';
inline constexpr char kReply = 'r';
inline constexpr char kEvent = 'e';

struct Header {
    uint32_t length = 0;
    char kind = 0;
    uint32_t seq = 0;
};

inline void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline uint32_t get_u32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

inline void append(std::string& out, char kind, uint32_t seq, std::string_view payload) {
    put_u32(out, static_cast<uint32_t>(payload.size()));
    out.push_back(kind);
    put_u32(out, seq);
    out.append(payload);
}

// The header at `p`, which holds at least kHeaderBytes bytes.
inline Header read_header(const char* p) { return Header{get_u32(p), p[4], get_u32(p + 5)}; }

}  // namespace shell::channel_frame
