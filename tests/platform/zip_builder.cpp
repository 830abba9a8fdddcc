/*
 * Assembles zip archives byte by byte in memory, then writes each to disk in one go. WriteZip
 * passes once over the entries, appending headers and data to one string and the matching
 * directory records to a second, then joins the two and adds the end record. ClaimZip64EntryCount
 * reads such a file back and swaps its tail for zip64 records, so it has to run after WriteZip on
 * the same path. Failed checks surface as std::runtime_error.
 */
#include "tests/platform/zip_builder.h"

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
constexpr unsigned long STORED = 0;
constexpr unsigned long DEFLATED = 8;
constexpr std::uint64_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint64_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("zip builder: " + what);
}

// Little-endian fields, as every number in a zip archive is stored.
std::uint64_t ReadLittle(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  // Works from the highest byte down, so the bytes 34 12 give 0x12, then 0x1234. The cast stops
  // bytes from 0x80 up from being sign-extended. The caller keeps at + size within the string.
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void AppendLittle(std::string& bytes, std::uint64_t value, int size) {
  // Low byte first: 0x1234 with size 2 appends 34 12. Bits beyond the field's size are dropped.
  for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::uint64_t END_RECORD_SIGNATURE = 0x06054b50;
constexpr std::uint64_t ZIP64_END_RECORD_SIGNATURE = 0x06064b50;
constexpr std::uint64_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
// Two 2-byte versions, two 4-byte disk numbers and four 8-byte fields: 4 + 8 + 32 = 44.
constexpr std::uint64_t ZIP64_END_RECORD_REST = 44;  // the record's size after its first 12 bytes
constexpr unsigned long ZIP64_VERSION = 45;

// Traditional PKWARE encryption.
class TZipCipher {
 public:
  explicit TZipCipher(const std::string& password) {
    for (const char c : password) Update(static_cast<unsigned char>(c));
  }
  // The 12-byte header (check byte last: the CRC's high byte), then the content.
  std::string Encrypt(const std::string& content, unsigned long crc) {
    // The fixed seed gives the same bytes for the same input on every run.
    std::mt19937 random(42);
    std::string plain;
    for (int i = 0; i < 11; ++i) plain += static_cast<char>(random());
    plain += static_cast<char>(crc >> 24);
    plain += content;
    std::string encrypted;
    for (const char c : plain) {
      const auto byte = static_cast<unsigned char>(c);
      // The keystream byte depends on the third key alone. The product is at most 0xFFFF * 0xFFFE,
      // which still fits 32 unsigned bits.
      const unsigned temp = (_keys[2] & 0xFFFF) | 2;
      encrypted += static_cast<char>(byte ^ (((temp * (temp ^ 1)) >> 8) & 0xFF));
      // The keys advance with the plain byte, after it is encrypted; a decrypter recovers that
      // byte first and can then follow the same steps.
      Update(byte);
    }
    return encrypted;
  }

 private:
  static std::uint32_t Crc(std::uint32_t crc, unsigned char byte) {
    // One table step without the inversions that zlib's crc32() adds before and after, which is
    // why that function is not called here.
    return static_cast<std::uint32_t>(get_crc_table()[(crc ^ byte) & 0xFF] ^ (crc >> 8));
  }
  void Update(unsigned char byte) {
    // The order matters: each key is computed from the one updated just before it. The arithmetic
    // wraps at 32 bits.
    _keys[0] = Crc(_keys[0], byte);
    _keys[1] = (_keys[1] + (_keys[0] & 0xFF)) * 134775813 + 1;
    _keys[2] = Crc(_keys[2], static_cast<unsigned char>(_keys[1] >> 24));
  }
  std::uint32_t _keys[3] = {0x12345678, 0x23456789, 0x34567890};
};


// Raw deflate, as zip entries hold it (no zlib header or trailer).
std::string Deflate(const std::string& content) {
  z_stream stream{};
  Check(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
        "cannot deflate");
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can take in
  // everything without a loop.
  std::string deflated(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
  stream.avail_out = static_cast<uInt>(deflated.size());
  const int status = deflate(&stream, Z_FINISH);
  deflated.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked only after deflateEnd, so that the stream is released even when this throws.
  Check(status == Z_STREAM_END, "cannot deflate");
  return deflated;
}

// The fields a local header and its central directory entry share, from
// "version needed" to the name's length.
std::string CommonFields(const TZipEntrySpec& entry, unsigned long flags, unsigned long method, unsigned long crc,
                         std::size_t storedSize) {
  std::string fields;
  AppendLittle(fields, ZIP_VERSION, 2);
  AppendLittle(fields, flags, 2);
  AppendLittle(fields, method, 2);
  const TZipDate& date = entry.date;
  // Seconds are kept in steps of two, so an odd one is rounded down: 05:06:08 gives 5 << 11 | 6 <<
  // 5 | 4 = 0x28C4.
  AppendLittle(fields, (date.hour << 11) | (date.minute << 5) | (date.second / 2), 2);
  // Years count from 1980: 2021-03-04 gives 41 << 9 | 3 << 5 | 4 = 0x5264.
  AppendLittle(fields, ((date.year - 1980) << 9) | (date.month << 5) | date.day, 2);
  AppendLittle(fields, crc, 4);
  AppendLittle(fields, storedSize, 4);
  AppendLittle(fields, entry.content.size(), 4);
  AppendLittle(fields, entry.name.size(), 2);
  AppendLittle(fields, 0, 2);  // extra field length
  return fields;
}
}  // namespace

void WriteZip(const std::filesystem::path& path, const std::vector<TZipEntrySpec>& entries) {
  std::string archive;
  std::string directory;
  for (const TZipEntrySpec& entry : entries) {
    // Taken over the plain content, before it is deflated or encrypted, since a reader checks what
    // it has unpacked.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                           static_cast<uInt>(entry.content.size()));
    const bool encrypted = !entry.password.empty();
    // Encrypted entries are stored, then encrypted.
    const bool stored = entry.stored || encrypted;
    const std::string data = encrypted ? TZipCipher(entry.password).Encrypt(entry.content, crc)
                             : stored  ? entry.content
                                       : Deflate(entry.content);
    const unsigned long flags = (entry.utf8Name ? UTF8_NAME_FLAG : 0) | (encrypted ? ENCRYPTED_FLAG : 0);
    const std::string common = CommonFields(entry, flags, stored ? STORED : DEFLATED, crc, data.size());
    // Read before the local header is appended, because the directory record must point at that
    // header's first byte.
    const std::size_t offset = archive.size();

    AppendLittle(archive, LOCAL_HEADER_SIGNATURE, 4);
    archive += common + entry.name + data;

    AppendLittle(directory, CENTRAL_HEADER_SIGNATURE, 4);
    AppendLittle(directory, ((entry.unixMode ? UNIX_HOST : DOS_HOST) << 8) | ZIP_VERSION, 2);
    directory += common;
    AppendLittle(directory, 0, 2);  // comment length
    AppendLittle(directory, 0, 2);  // disk
    AppendLittle(directory, 0, 2);  // internal attributes
    // The mode fills the upper 16 bits: 0100755 becomes 0x81ED0000.
    AppendLittle(directory, static_cast<std::uint64_t>(entry.unixMode) << 16, 4);
    AppendLittle(directory, offset, 4);
    directory += entry.name;
  }
  const std::size_t directoryOffset = archive.size();
  archive += directory;
  AppendLittle(archive, END_RECORD_SIGNATURE, 4);
  AppendLittle(archive, 0, 2);  // this disk
  AppendLittle(archive, 0, 2);  // the disk holding the directory
  AppendLittle(archive, entries.size(), 2);
  AppendLittle(archive, entries.size(), 2);
  AppendLittle(archive, directory.size(), 4);
  AppendLittle(archive, directoryOffset, 4);
  AppendLittle(archive, 0, 2);  // comment length

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Check(static_cast<bool>(out), "cannot create " + path.string());
  out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  // Flushed explicitly because buffered bytes may fail only now, and the stream's destructor would
  // not report it.
  Check(static_cast<bool>(out.flush()), "cannot write " + path.string());
}

// Keeps everything up to the end of the central directory and appends a 56-byte record, a 20-byte
// locator and a new classic end record, so the file grows by 76 bytes. Run it once per archive, as
// it overwrites the size and offset it reads.
void ClaimZip64EntryCount(const std::filesystem::path& path, std::uint64_t count) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Check(bytes.size() >= END_RECORD_SIZE, "no end record in " + path.string());
  const std::size_t end = bytes.size() - END_RECORD_SIZE;  // WriteZip stores no archive comment
  Check(ReadLittle(bytes, end, 4) == END_RECORD_SIGNATURE, "no end record in " + path.string());
  // The signature and four 2-byte fields put the directory's size at 12; its offset follows at 16.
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
  // Only the two counts can disagree with the archive; the size and offset below stay true, so a
  // reader still finds the directory.
  AppendLittle(bytes, count, 8);          // entries on this disk
  AppendLittle(bytes, count, 8);          // entries in all
  AppendLittle(bytes, directorySize, 8);
  AppendLittle(bytes, directoryOffset, 8);

  // Readers look for the locator directly before the classic end record and follow its offset to
  // the zip64 record.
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
