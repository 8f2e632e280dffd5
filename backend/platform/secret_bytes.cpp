/*
 * Implements SecretBytes copies and moves so that old bytes are cleansed before their buffer is
 * freed or replaced. An empty input allocates nothing and leaves data() null.
 */
#include "backend/platform/secret_bytes.h"

#include <cstring>

#include <openssl/crypto.h>

namespace vex {

SecretBytes::SecretBytes(const std::uint8_t *p, std::size_t n) {
  if (n == 0)
    return;
  buf_ = std::make_unique<std::uint8_t[]>(n);
  std::memcpy(buf_.get(), p, n);
  size_ = n;
}

SecretBytes SecretBytes::Adopt(std::uint8_t *p, std::size_t n) {
  SecretBytes s(p, n);
  // The copy is made before the caller's buffer is cleansed, so afterwards the secret lives only
  // in the returned holder.
  OPENSSL_cleanse(p, n);
  return s;
}

SecretBytes &SecretBytes::operator=(const SecretBytes &o) {
  if (this != &o) {
    SecretBytes copy(o);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes &SecretBytes::operator=(SecretBytes &&o) noexcept {
  if (this != &o) {
    Wipe();
    buf_ = std::move(o.buf_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

void SecretBytes::Wipe() {
  if (buf_ && size_ > 0) {
    OPENSSL_cleanse(buf_.get(), size_);
  }
  buf_.reset();
  size_ = 0;
}

} // namespace vex
