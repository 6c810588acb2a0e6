// DownloadOptions and DownloadResult: how Client::Download asks for a file and how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "http/message.h"

namespace kedo::http {

// How Client::Download asks for a file and where the file's bytes go.
struct DownloadOptions {
  // When above 0, only the bytes from this offset on are asked for ("Range: bytes=<offset>-"),
  // to continue a part already stored.
  int64_t offset = 0;
  // A download during which no byte arrives for this long (also while connecting or waiting for
  // the answer) fails; 0: no limit. There is no limit on the whole transfer.
  std::chrono::seconds stallLimit{0};
  // Largest file taken, counted from the file's start (a range answer's bytes count from where
  // the range begins): a larger announced size fails before the first byte, a longer body once
  // it goes over. 0: no limit.
  int64_t maxBytes = 0;
  // Called once for a 2xx final answer, before its first byte is handed on (or at its end when
  // it has no body), with its head (no body), where its bytes go in the file (`start`: 0, or
  // the first byte of a range answer) and the size of the whole file (-1 when not announced).
  // An error stops the download.
  std::function<Error(const Response& head, int64_t start, int64_t total)> onAnswer;
  // Takes the body's bytes in order. An error stops the download.
  std::function<Error(std::string_view data)> onData;
  // After onAnswer and after each piece of the body: the file's bytes so far (a range answer's
  // `start` included) and the size of the whole file (-1 when not announced).
  std::function<void(int64_t received, int64_t total)> onProgress;
};

// Why a download failed.
enum class DownloadFailure {
  kNone,
  kLocal,      // the transfer could not be started on this machine; `err` says why
  kTransport,  // a refused, failed or lost connection; `err` gives the transport's words
  kStalled,    // no byte arrived for DownloadOptions::stallLimit
  kStatus,     // the final answer's status is not 2xx; see `head`
  // A range answer without Last-Modified: nothing says that the part already stored belongs to
  // what the server has now.
  kUnvalidatedRange,
  kBadRange,  // a range answer that does not start at the offset asked for
  kTooLarge,  // the file is larger than DownloadOptions::maxBytes
  kSink,      // onAnswer or onData failed; `err` is their error
};

struct DownloadResult {
  DownloadFailure failure = DownloadFailure::kNone;
  Error err;
  // Status, status line and headers of the final answer (status 0: none arrived); no body.
  Response head;
  // The file's bytes after the download (a range answer's start included).
  int64_t received = 0;
};

}  // namespace kedo::http
