#pragma once

// SecretBytes holds a password or another secret. Its memory is wiped with
// OPENSSL_cleanse when it is destroyed, moved from or Wipe()d. It has no
// printing or formatting support on purpose; take view() only for the call
// that needs the secret.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vex {

class SecretBytes {
public:
  SecretBytes() = default;
  SecretBytes(const std::uint8_t *p, std::size_t n);
  explicit SecretBytes(std::string_view s)
      : SecretBytes(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()) {}
  // Takes the buffer and wipes the source.
  static SecretBytes Adopt(std::uint8_t *p, std::size_t n);
  ~SecretBytes() { Wipe(); }

  SecretBytes(const SecretBytes &o) : SecretBytes(o.data(), o.size()) {}
  SecretBytes &operator=(const SecretBytes &o);
  SecretBytes(SecretBytes &&o) noexcept : buf_(std::move(o.buf_)), size_(o.size_) { o.size_ = 0; }
  SecretBytes &operator=(SecretBytes &&o) noexcept;

  // Overwrites the bytes with zeros and empties the holder.
  void Wipe();

  const std::uint8_t *data() const { return buf_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char *>(buf_.get()), size_}; }

private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t size_ = 0;
};

} // namespace vex
