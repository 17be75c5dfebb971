// Opening the state directory, its key, and sealing.
#include "store/store.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

#include "base/random.h"
#include "platform/platform.h"

namespace quorlan::store {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The unique_ptr frees the context on every return path, the failing ones included.
CipherCtx newCipher() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// The key lives in <dir>/.devkey. A readable file of exactly 32 bytes is reused; any other size,
// or a failed read, makes a fresh random key that overwrites the file, after which records sealed
// under the previous key no longer open.
Result<std::array<uint8_t, kKeySize>> loadOrCreateKey(const std::string& dir) {
  const std::string path = dir + "/.devkey";
  std::array<uint8_t, kKeySize> key{};
  if (auto existing = ReadFile(path); existing && existing->size() == kKeySize) {
    std::copy(existing->begin(), existing->end(), key.begin());
    return key;
  }
  if (auto r = RandomBytes(key.data(), key.size()); !r) return Fail(r.error());
  auto written = WriteFile(path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
  if (!written) return Fail(written.error());
  return key;
}

}  // namespace

// The key is read or made once here; each Store copy carries it.
Result<Store> Store::New(std::string dir) {
  if (dir.empty()) dir = platform::EnvOr("QUORLAN_DIR", kDefaultDir);
  if (auto made = MkdirAll(dir, 0755); !made) return Fail(made.error());
  auto key = loadOrCreateKey(dir);
  if (!key) return Fail(key.error());
  return Store(std::move(dir), *key);
}

std::string Store::Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

// Creation errors are ignored, so the returned path may not exist.
std::string Store::RunDir() const {
  std::string run = Path("run");
  (void)MkdirAll(run, 0755);
  return run;
}

// The blob is a 12-byte random nonce, ciphertext as long as the plaintext, then the 16-byte tag. A
// 100-byte plaintext gives 128 bytes. Each call draws a fresh nonce under the same key.
Result<std::string> Store::Seal(std::string_view plain) const {
  std::string blob(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  if (auto r = RandomBytes(out, kNonceSize); !r) return Fail(r.error());
  auto ctx = newCipher();
  int len = 0;
  // For GCM, the final call adds no bytes, so the tag goes straight after plain.size() bytes of
  // ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + plain.size()) != 1) {
    return Fail("seal: encryption failed");
  }
  return blob;
}

Result<std::string> Store::Open(std::string_view blob) const {
  // A blob shorter than the nonce gets its own message; one that holds a nonce but is shorter than
  // 28 bytes fails as unauthenticated.
  if (blob.size() < kNonceSize) return Fail("ciphertext too short");
  if (blob.size() < kSealOverhead) return Fail("cipher: message authentication failed");
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  size_t cipherLen = blob.size() - kSealOverhead;
  std::string plain(cipherLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  auto ctx = newCipher();
  int len = 0;
  std::array<unsigned char, kTagSize> tag;
  // The tag is the last 16 bytes. It must be set before DecryptFinal, which checks it, so a wrong
  // key or any altered byte fails there.
  std::copy(in + kNonceSize + cipherLen, in + blob.size(), tag.begin());
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(cipherLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) return Fail("cipher: message authentication failed");
  return plain;
}

// The atomic flag picks writeFileAtomic through a .tmp file; otherwise a plain truncating write.
Result<void> Store::writeSealed(std::string_view name, std::string_view plain, bool atomic) const {
  auto blob = Seal(plain);
  if (!blob) return Fail(blob.error());
  if (atomic) return writeFileAtomic(dir_, std::string(name), *blob, 0600);
  return WriteFile(Path(name), *blob, 0600);
}

Result<std::string> Store::readSealed(std::string_view name) const {
  auto blob = ReadFile(Path(name));
  if (!blob) return Fail(blob.error());
  return Open(*blob);
}

// Removes the .tmp left by each atomically written top-level record and every *.tmp in profiles
// and overrides, ignoring errors and skipping missing directories. Run while an atomic write is
// underway, it would delete that write's temporary.
void Store::CleanStaleTemp() const {
  for (const char* name : {"subscription.enc", "creds.enc", "settings.json", "subinfo.json", "dash.secret", "webui.json"}) {
    ::unlink(Path(std::string(name) + ".tmp").c_str());
  }
  for (const char* sub : {"profiles", "overrides"}) {
    std::error_code ec;
    std::filesystem::directory_iterator it(Path(sub), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      std::error_code ignored;
      if (path.filename().string().ends_with(".tmp")) std::filesystem::remove(path, ignored);
    }
  }
}

}  // namespace quorlan::store
