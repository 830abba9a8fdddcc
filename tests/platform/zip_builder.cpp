#include "tests/platform/zip_builder.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace {
constexpr unsigned long UNIX_HOST = 3;
constexpr unsigned long DOS_HOST = 0;
constexpr unsigned long ZIP_VERSION = 20;
constexpr unsigned long UTF8_NAME_FLAG = 1u << 11;
constexpr unsigned long ENCRYPTED_FLAG = 1u;

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("zip builder: " + what);
}

// Little-endian fields, as every number in a zip archive is stored.
std::uint64_t ReadLittle(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void AppendLittle(std::string& bytes, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::uint64_t END_RECORD_SIGNATURE = 0x06054b50;
constexpr std::uint64_t ZIP64_END_RECORD_SIGNATURE = 0x06064b50;
constexpr std::uint64_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint64_t ZIP64_END_RECORD_REST = 44;  // the record's size after its first 12 bytes
constexpr unsigned long ZIP64_VERSION = 45;

// Traditional PKWARE encryption, done here because the archives minizip's
// writer encrypts do not decrypt with any reader (unzip -P rejects them too).
class TZipCipher {
 public:
  explicit TZipCipher(const std::string& password) {
    for (const char c : password) Update(static_cast<unsigned char>(c));
  }
  // The 12-byte header (check byte last: the CRC's high byte), then the content.
  std::string Encrypt(const std::string& content, unsigned long crc) {
    std::mt19937 random(42);
    std::string plain;
    for (int i = 0; i < 11; ++i) plain += static_cast<char>(random());
    plain += static_cast<char>(crc >> 24);
    plain += content;
    std::string encrypted;
    for (const char c : plain) {
      const auto byte = static_cast<unsigned char>(c);
      const unsigned temp = (_keys[2] & 0xFFFF) | 2;
      encrypted += static_cast<char>(byte ^ (((temp * (temp ^ 1)) >> 8) & 0xFF));
      Update(byte);
    }
    return encrypted;
  }

 private:
  static std::uint32_t Crc(std::uint32_t crc, unsigned char byte) {
    return static_cast<std::uint32_t>(get_crc_table()[(crc ^ byte) & 0xFF] ^ (crc >> 8));
  }
  void Update(unsigned char byte) {
    _keys[0] = Crc(_keys[0], byte);
    _keys[1] = (_keys[1] + (_keys[0] & 0xFF)) * 134775813 + 1;
    _keys[2] = Crc(_keys[2], static_cast<unsigned char>(_keys[1] >> 24));
  }
  std::uint32_t _keys[3] = {0x12345678, 0x23456789, 0x34567890};
};
}  // namespace

void WriteZip(const std::filesystem::path& path, const std::vector<TZipEntrySpec>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  Check(zip != nullptr, "cannot create " + path.string());
  for (const TZipEntrySpec& entry : entries) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = static_cast<uInt>(entry.date.year);
    info.tmz_date.tm_mon = static_cast<uInt>(entry.date.month - 1);
    info.tmz_date.tm_mday = static_cast<uInt>(entry.date.day);
    info.tmz_date.tm_hour = static_cast<uInt>(entry.date.hour);
    info.tmz_date.tm_min = static_cast<uInt>(entry.date.minute);
    info.tmz_date.tm_sec = static_cast<uInt>(entry.date.second);
    info.external_fa = static_cast<uLong>(entry.unixMode) << 16;
    const unsigned long madeBy = ((entry.unixMode ? UNIX_HOST : DOS_HOST) << 8) | ZIP_VERSION;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                           static_cast<uInt>(entry.content.size()));
    const bool encrypted = !entry.password.empty();
    // Encrypted entries are stored and written raw, already encrypted.
    const bool stored = entry.stored || encrypted;
    const int opened = zipOpenNewFileInZip4_64(
        zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, stored ? 0 : Z_DEFLATED,
        stored ? 0 : Z_DEFAULT_COMPRESSION, encrypted, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
        madeBy, (entry.utf8Name ? UTF8_NAME_FLAG : 0) | (encrypted ? ENCRYPTED_FLAG : 0), 0);
    Check(opened == ZIP_OK, "cannot add " + entry.name);
    const std::string data = encrypted ? TZipCipher(entry.password).Encrypt(entry.content, crc) : entry.content;
    Check(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK,
          "cannot write " + entry.name);
    const int closed = encrypted ? zipCloseFileInZipRaw64(zip, entry.content.size(), crc) : zipCloseFileInZip(zip);
    Check(closed == ZIP_OK, "cannot finish " + entry.name);
  }
  Check(zipClose(zip, nullptr) == ZIP_OK, "cannot close " + path.string());
}

void ClaimZip64EntryCount(const std::filesystem::path& path, std::uint64_t count) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Check(bytes.size() >= END_RECORD_SIZE, "no end record in " + path.string());
  const std::size_t end = bytes.size() - END_RECORD_SIZE;  // WriteZip stores no archive comment
  Check(ReadLittle(bytes, end, 4) == END_RECORD_SIGNATURE, "no end record in " + path.string());
  const std::uint64_t directorySize = ReadLittle(bytes, end + 12, 4);
  const std::uint64_t directoryOffset = ReadLittle(bytes, end + 16, 4);
  const std::uint64_t zip64Record = directoryOffset + directorySize;
  bytes.resize(zip64Record);

  AppendLittle(bytes, ZIP64_END_RECORD_SIGNATURE, 4);
  AppendLittle(bytes, ZIP64_END_RECORD_REST, 8);
  AppendLittle(bytes, ZIP64_VERSION, 2);  // made by
  AppendLittle(bytes, ZIP64_VERSION, 2);  // needed
  AppendLittle(bytes, 0, 4);              // this disk
  AppendLittle(bytes, 0, 4);              // the disk holding the directory
  AppendLittle(bytes, count, 8);          // entries on this disk
  AppendLittle(bytes, count, 8);          // entries in all
  AppendLittle(bytes, directorySize, 8);
  AppendLittle(bytes, directoryOffset, 8);

  AppendLittle(bytes, ZIP64_LOCATOR_SIGNATURE, 4);
  AppendLittle(bytes, 0, 4);  // the disk holding the zip64 end record
  AppendLittle(bytes, zip64Record, 8);
  AppendLittle(bytes, 1, 4);  // disks in all

  // The classic end record defers every field to the zip64 one.
  AppendLittle(bytes, END_RECORD_SIGNATURE, 4);
  AppendLittle(bytes, 0xFFFF, 2);
  AppendLittle(bytes, 0xFFFF, 2);
  AppendLittle(bytes, 0xFFFF, 2);
  AppendLittle(bytes, 0xFFFF, 2);
  AppendLittle(bytes, 0xFFFFFFFF, 4);
  AppendLittle(bytes, 0xFFFFFFFF, 4);
  AppendLittle(bytes, 0, 2);  // comment length

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(static_cast<bool>(out.flush()), "cannot write " + path.string());
}
