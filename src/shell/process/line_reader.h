// Line-by-line reading of a pipe through a fixed buffer. A line ends at a line
// feed; the line feed and a carriage return just before it are removed; the
// last line need not end with a line feed. A line that is not valid UTF-8 is a
// read error. Each reader is used by one thread (or coroutine) at a time.
#pragma once

#include "shell/async/task_pool.h"
#include "shell/process/child.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <optional>
#include <string>

namespace shell {

enum class ReadStatus { Line, End, Error };

// Splits bytes into lines; shared by both readers.
class LineSplitter {
public:
    // Takes the next complete line out of the buffered bytes.
    bool next(std::string& line);
    // At end of input: the unterminated rest, if any.
    bool rest(std::string& line);
    void feed(const char* p, size_t n) { buf_.append(p, n); }

private:
    std::string buf_;
    size_t scan_ = 0;
};

// Blocking reader, for plain threads.
class LineReader {
public:
    explicit LineReader(Fd fd, size_t buffer_size = 8192) : fd_(std::move(fd)), chunk_(buffer_size, '\0') {}
    ReadStatus next(std::string& line);
    void close() { fd_.reset(); }

private:
    Fd fd_;
    std::string chunk_;
    LineSplitter split_;
    bool eof_ = false;
};

// Asynchronous reader on the task pool: waiting holds no thread.
class AsyncLineReader {
public:
    explicit AsyncLineReader(Fd fd, size_t buffer_size = 8192);
    // The next line, or End / Error.
    Task<ReadStatus> next(std::string& line);

private:
    boost::asio::posix::stream_descriptor sd_;
    std::string chunk_;
    LineSplitter split_;
    bool eof_ = false;
};

}  // namespace shell
