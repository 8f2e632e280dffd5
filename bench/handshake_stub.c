/* The least a sidecar must do to start: read the handshake line, answer it
 * (HMAC-SHA256 of the nonce keyed with the token, as one base64 CBOR line),
 * then wait for standard input to close. start_bench measures the sidecar's
 * start and idle memory against this. */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The quoted string after "key": in the line, or NULL. */
static const char *field(const char *line, const char *key, size_t *len) {
  const char *p = strstr(line, key);
  if (p == NULL || (p = strchr(p + strlen(key), ':')) == NULL || (p = strchr(p, '"')) == NULL)
    return NULL;
  const char *end = strchr(p + 1, '"');
  if (end == NULL)
    return NULL;
  *len = (size_t)(end - p - 1);
  return p + 1;
}

static size_t unhex(const char *s, size_t n, unsigned char *out) {
  size_t k = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    unsigned v = 0;
    sscanf(s + i, "%2x", &v);
    out[k++] = (unsigned char)v;
  }
  return k;
}

static size_t text(unsigned char *out, const char *s) {
  size_t n = strlen(s);
  out[0] = (unsigned char)(0x60 | n);
  memcpy(out + 1, s, n);
  return n + 1;
}

int main(void) {
  char line[4096];
  if (fgets(line, sizeof line, stdin) == NULL)
    return 1;
  size_t tn = 0, nn = 0;
  const char *token = field(line, "\"token\"", &tn);
  const char *nonce = field(line, "\"nonce\"", &nn);
  if (token == NULL || nonce == NULL || tn > 256 || nn > 256)
    return 1;
  unsigned char key[128], msg[128], mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  size_t kl = unhex(token, tn, key), ml = unhex(nonce, nn, msg);
  if (HMAC(EVP_sha256(), key, (int)kl, msg, ml, mac, &macLen) == NULL)
    return 1;
  unsigned char cbor[256];
  size_t n = 0;
  cbor[n++] = 0xa3;
  n += text(cbor + n, "requestId");
  cbor[n++] = 0x60;
  n += text(cbor + n, "success");
  cbor[n++] = 0xf5;
  n += text(cbor + n, "data");
  cbor[n++] = 0xa2;
  n += text(cbor + n, "ok");
  cbor[n++] = 0xf5;
  n += text(cbor + n, "mac");
  cbor[n++] = 0x78;
  cbor[n++] = (unsigned char)(macLen * 2);
  for (unsigned i = 0; i < macLen; ++i, n += 2)
    snprintf((char *)cbor + n, 3, "%02x", mac[i]);
  unsigned char b64[400];
  int bl = EVP_EncodeBlock(b64, cbor, (int)n);
  b64[bl++] = '\n';
  if (write(1, b64, (size_t)bl) != bl)
    return 1;
  while (fgets(line, sizeof line, stdin) != NULL) {
  }
  return 0;
}
