#include "launcher/transfer/partial_download.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "platform/file_name.h"
#include "platform/filesystem.h"

namespace {

// More than any size line and validator; a larger file is no kept whole.
constexpr std::size_t MAX_WHOLE_FILE_BYTES = 4096;

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool SameName(std::string_view name, std::string_view expected) {
  if (name.size() != expected.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(name[i]) != lower(expected[i])) return false;
  }
  return true;
}

// -1 unless the text is a decimal count.
std::int64_t Count(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 18) return -1;
  return std::strtoll(std::string(text).c_str(), nullptr, 10);
}

// "bytes <first>-<last>/<total>": first and total, -1 when unreadable.
std::pair<std::int64_t, std::int64_t> ContentRange(std::string_view value) {
  if (value.substr(0, 6) != "bytes ") return {-1, -1};
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return {-1, -1};
  return {Count(value.substr(0, dash)), Count(value.substr(slash + 1))};
}

// A weak ETag promises no byte-for-byte sameness; Last-Modified serves then.
// One that could end the If-Range line early counts as none.
std::string ValidatorOf(const std::string& etag, const std::string& lastModified) {
  const auto usable = [](const std::string& value) {
    return !value.empty() && std::none_of(value.begin(), value.end(), [](char c) { return c >= 0 && c < 0x20; });
  };
  if (usable(etag) && etag.rfind("W/", 0) != 0) return "ETag: " + etag;
  return usable(lastModified) ? "Last-Modified: " + lastModified : "";
}

std::string ReadSmallFile(const Text& path) {
  std::FILE* file = OpenForReading(path);
  if (!file) return "";
  std::string text(MAX_WHOLE_FILE_BYTES + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  return text.size() > MAX_WHOLE_FILE_BYTES ? "" : text;
}

// The file's "<total>\n<validator>\n"; a total of 0 when there is none.
TWholeFile ReadWhole(const Text& path) {
  const std::string text = ReadSmallFile(path);
  const std::size_t lineEnd = text.find('\n');
  if (lineEnd == std::string::npos) return {};
  const std::int64_t total = Count(std::string_view(text).substr(0, lineEnd));
  const std::string validator(Trimmed(std::string_view(text).substr(lineEnd + 1)));
  if (total <= 0 || validator.empty()) return {};
  return {total, validator};
}

constexpr std::u16string_view BYTES_SUFFIX = u".partial";
constexpr std::u16string_view WHOLE_FILE_SUFFIX = u".validator";

Text BytesPath(const Text& folder, const Text& name) { return folder + u"/." + name + Text(BYTES_SUFFIX); }
Text WholeFilePath(const Text& folder, const Text& name) { return folder + u"/." + name + Text(WHOLE_FILE_SUFFIX); }

// The file whose cut download an entry of the folder keeps, or empty.
std::u16string_view PartialDownloadOf(std::u16string_view entry) {
  for (const std::u16string_view suffix : {BYTES_SUFFIX, WHOLE_FILE_SUFFIX}) {
    if (entry.size() > suffix.size() + 1 && entry.front() == u'.' && entry.ends_with(suffix))
      return entry.substr(1, entry.size() - suffix.size() - 1);
  }
  return {};
}

// A folder at one of these files' names would stop every later run (no file
// can be made there, nothing moved over it): it goes, with what is in it
// (links removed as links). A file or a link there is the file's own
// opening's to replace.
void ClearWayFor(const Text& path) {
  if (GetPathType(path) == TPathType::FOLDER) DeleteTree(path);
}

}  // namespace

void DeletePartialDownload(const Text& folder, const Text& name) {
  DeleteFileForced(BytesPath(folder, name));
  DeleteFileForced(WholeFilePath(folder, name));
}

void DeleteOtherPartialDownloads(const Text& folder, const Text& name) {
  for (const Text& entry : ListFolder(folder)) {
    const std::u16string_view of = PartialDownloadOf(entry);
    if (!of.empty() && !SameFileName(of, name)) DeleteFileForced(folder + u"/" + entry);
  }
}

TPartialDownload::TPartialDownload(const Text& folder, const Text& name, TDownloadSink& sink)
    : _bytes(BytesPath(folder, name)), _wholeFile(WholeFilePath(folder, name)), _sink(sink) {}

bool TPartialDownload::Open() {
  _kept = ReadWhole(_wholeFile);
  // Read back (to be hashed) only when fewer than the whole: kept bytes of
  // any size would otherwise be read to the end first.
  const std::int64_t onDisk = GetPathType(_bytes) == TPathType::FILE ? GetFileSize(_bytes) : -1;
  if (_kept.total > 0 && _kept.total <= _sink.Bound() && onDisk > 0 && onDisk < _kept.total &&
      _sink.Resume(_bytes) && _sink.Received() > 0 && _sink.Received() < _kept.total) {
    _offset = _sink.Received();
    return true;
  }
  KeepWhole({});
  _offset = 0;
  ClearWayFor(_bytes);
  return _sink.Open(_bytes);
}

CURLcode TPartialDownload::Fetch(CURL* handle, const Text& url, TProgressCallback progress) {
  if (!handle) return CURLE_FAILED_INIT;
  const CURLcode code = Transfer(handle, url, progress);
  if (!_refused) return code;
  // The server's part belongs to another file: the bytes on disk go.
  KeepWhole({});
  _offset = 0;
  return _sink.Restart() ? Transfer(handle, url, progress) : code;
}

CURLcode TPartialDownload::Transfer(CURL* handle, const Text& url, TProgressCallback progress) {
  // If-Range makes a server whose file changed send it whole at once.
  curl_slist* headers = nullptr;
  const std::string range = std::to_string(_offset) + "-";
  if (_offset > 0) {
    const std::string value = _kept.validator.substr(_kept.validator.find(' ') + 1);
    headers = curl_slist_append(nullptr, ("If-Range: " + value).c_str());
    curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  _refused = false;
  // The head is read here, the status line passed on to the sink.
  PrepareDownload(handle, url, _sink, progress, &_offset);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, TakeHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  const CURLcode code = curl_easy_perform(handle);
  FinishDownload(handle, code, _sink);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_RANGE, nullptr);
  curl_slist_free_all(headers);
  return code;
}

bool TPartialDownload::Complete(const Text& archive) {
  KeepWhole({});
  ClearWayFor(archive);
  return MovePath(_bytes, archive);
}

void TPartialDownload::Discard() {
  KeepWhole({});
  DeleteFileForced(_bytes);
}

std::size_t TPartialDownload::TakeHeader(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t length = size * count;
  return static_cast<TPartialDownload*>(self)->TakeHeaderLine(std::string_view(data, length)) ? length : 0;
}

bool TPartialDownload::TakeHeaderLine(std::string_view line) {
  if (std::optional<THttpStatus> status = ReadStatusLine(line)) {
    _head = {};
    _head.status = status->code;
    // 503 or 429 is no file: the transfer fails as a cut one would, and the
    // bytes a former run kept stay for the next.
    const bool unavailable = IsUnavailable(*status);
    _sink.TakeStatus(std::move(*status));
    return !unavailable;
  }
  if (Trimmed(line).empty()) return EndOfHead();
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = Trimmed(line.substr(colon + 1));
  if (SameName(name, "Content-Length")) _head.length = Count(value);
  if (SameName(name, "Content-Range")) std::tie(_head.first, _head.whole.total) = ContentRange(value);
  if (SameName(name, "ETag")) _head.etag = std::string(value);
  if (SameName(name, "Last-Modified")) _head.lastModified = std::string(value);
  return true;
}

// Decides what the body that follows the head is. Interim answers and the
// redirects libcurl follows carry no body for the sink.
bool TPartialDownload::EndOfHead() {
  if (_head.status < 200 || (_head.status >= 300 && _head.status < 400)) return true;
  _head.whole.validator = ValidatorOf(_head.etag, _head.lastModified);
  if (_head.status == 206) {
    // Only the rest of the very file on disk may follow its bytes.
    _refused = _offset == 0 || _head.first != _offset || !(_head.whole == _kept);
    return !_refused;
  }
  // A whole answer (or an error page): its body starts the file afresh.
  if (_offset > 0) {
    _offset = 0;
    if (!_sink.Restart()) return false;
  }
  const bool resumable = _head.status == 200 && _head.length > 0 && !_head.whole.validator.empty();
  KeepWhole(resumable ? TWholeFile{_head.length, _head.whole.validator} : TWholeFile{});
  return true;
}

// Written before the body's first byte, so that whatever ends the run, the
// bytes on disk are known. A file that cannot be written only costs the resume.
void TPartialDownload::KeepWhole(const TWholeFile& whole) {
  _kept = whole;
  if (whole.total <= 0) {
    DeleteFileForced(_wholeFile);
    return;
  }
  std::FILE* file = OpenForWriting(_wholeFile);
  if (!file) return;
  const std::string text = std::to_string(whole.total) + "\n" + whole.validator + "\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) DeleteFileForced(_wholeFile);
}
