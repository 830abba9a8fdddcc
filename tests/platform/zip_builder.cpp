#include "tests/platform/zip_builder.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <cstdint>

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
