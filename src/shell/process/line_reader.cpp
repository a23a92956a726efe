/*
 * Splits bytes from a pipe into lines and checks each line as UTF-8. LineSplitter keeps unconsumed
 * bytes in buf_ and records in scan_ how far a search found no line feed, so bytes fed later are
 * searched without rescanning earlier ones. Both readers take lines from it and read a fixed-size
 * chunk into it when none is complete. After end of file they hand out the unterminated tail.
 */
#include "shell/process/line_reader.h"

#include "shell/base/utf8.h"

#include <boost/asio/read.hpp>

#include <cerrno>
#include <unistd.h>

namespace shell {

bool LineSplitter::next(std::string& line) {
    auto nl = buf_.find('\n', scan_);
    if (nl == std::string::npos) {
        // Later searches start here, because the bytes before it hold no line feed.
        scan_ = buf_.size();
        return false;
    }
    size_t end = nl;
    // "ab\r\n" gives "ab"; a lone "\r" elsewhere stays.
    if (end > 0 && buf_[end - 1] == '\r') --end;
    line.assign(buf_, 0, end);
    buf_.erase(0, nl + 1);
    scan_ = 0;
    return true;
}

bool LineSplitter::rest(std::string& line) {
    if (buf_.empty()) return false;
    line = std::move(buf_);
    buf_.clear();
    scan_ = 0;
    return true;
}

static ReadStatus checked(std::string& line) { return is_valid_utf8(line) ? ReadStatus::Line : ReadStatus::Error; }

ReadStatus LineReader::next(std::string& line) {
    for (;;) {
        if (split_.next(line)) return checked(line);
        // After close() the reader returns what is still buffered, then End.
        if (eof_ || !fd_) return split_.rest(line) ? checked(line) : ReadStatus::End;
        ssize_t n = ::read(fd_.get(), chunk_.data(), chunk_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadStatus::Error;
        }
        if (n == 0) eof_ = true;
        else split_.feed(chunk_.data(), static_cast<size_t>(n));
    }
}

AsyncLineReader::AsyncLineReader(Fd fd, size_t buffer_size)
    : sd_(task_executor(), fd.release()), chunk_(buffer_size, '\0') {}

Task<ReadStatus> AsyncLineReader::next(std::string& line) {
    for (;;) {
        if (split_.next(line)) co_return checked(line);
        if (eof_) co_return split_.rest(line) ? checked(line) : ReadStatus::End;
        auto [ec, n] = co_await sd_.async_read_some(boost::asio::buffer(chunk_.data(), chunk_.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
        // Asio reports end of stream as the eof error code, not as a zero-byte read.
        if (ec == boost::asio::error::eof) eof_ = true;
        else if (ec) co_return ReadStatus::Error;
        else split_.feed(chunk_.data(), n);
    }
}

}  // namespace shell
