#pragma once
// SHA-256 of files, for the run record's input checksums.

#include <cstdint>
#include <string>
#include <string_view>

namespace fallowmere {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  std::string hexDigest();  // finishes the hash; lower-case hex

 private:
  void block(const unsigned char* p);
  std::uint32_t h_[8];
  unsigned char buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

std::string sha256Hex(std::string_view bytes);
// Throws IoError when the file cannot be read.
std::string fileSha256(const std::string& path);

}  // namespace fallowmere
