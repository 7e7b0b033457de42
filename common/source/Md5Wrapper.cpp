// MD5 over libcrypto's digest. The engine keeps nothing between two hashes:
// each hash holds its own context for as long as it runs.
#define QIRM_MODULE "Md5Wrapper"
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/md5.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "md5wrapper.h"
#include "safeFile.h"

namespace
{

const size_t HASH_READ_SIZE = 1024;
// The stream reads ahead in large blocks, so the 1024-byte reads cost no
// system call each; memory stays the same whatever the file's size.
const size_t FILE_BUFFER_SIZE = size_t{256} * 1024;
const char* const HASH_FAILED = "-1";

} // namespace

class md5Engine
{
  public:
    void MD5Init(MD5_CTX* context)
    {
        MD5_Init(context);
    }
    void MD5Update(MD5_CTX* context, const void* bytes, size_t length)
    {
        MD5_Update(context, bytes, length);
    }
    void MD5Final(unsigned char digest[MD5_DIGEST_LENGTH], MD5_CTX* context)
    {
        MD5_Final(digest, context);
    }
};

md5wrapper::md5wrapper() : engine(new md5Engine) {}

md5wrapper::~md5wrapper()
{
    delete engine;
}

std::string md5wrapper::getHashFromString(const std::string& text)
{
    return hashit(text);
}

std::string md5wrapper::hashit(const std::string& text)
{
    MD5_CTX context;
    unsigned char digest[MD5_DIGEST_LENGTH];
    engine->MD5Init(&context);
    engine->MD5Update(&context, text.data(), text.size());
    engine->MD5Final(digest, &context);
    return convToString(digest);
}

std::string md5wrapper::getHashFromFile(const std::string& path)
{
    // Only a regular file has a hash: a FIFO or a device would be read for ever.
    FILE* file = safefile::fopenForReading(path.c_str());
    if (file == nullptr) {
        return HASH_FAILED;
    }
    return hashOf(file);
}

std::string md5wrapper::getHashFromDescriptor(int fd)
{
    const int copy = dup(fd);
    FILE* file = copy >= 0 ? fdopen(copy, "rb") : nullptr;
    if (file == nullptr) {
        if (copy >= 0) {
            close(copy);
        }
        return HASH_FAILED;
    }
    return hashOf(file);
}

std::string md5wrapper::hashOf(FILE* file)
{
    setvbuf(file, nullptr, _IOFBF, FILE_BUFFER_SIZE);
    MD5_CTX context;
    unsigned char digest[MD5_DIGEST_LENGTH];
    unsigned char block[HASH_READ_SIZE];
    engine->MD5Init(&context);
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0) {
        engine->MD5Update(&context, block, got);
    }
    // A read that broke off would give the hash of a part of the file, which a
    // copy broken off at the same place would match: report no hash instead.
    bool broken = ferror(file) != 0;
    engine->MD5Final(digest, &context);
    fclose(file);
    if (broken) {
        return HASH_FAILED;
    }
    return convToString(digest);
}

std::string md5wrapper::convToString(const unsigned char* digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(size_t{2} * MD5_DIGEST_LENGTH, '0');
    for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    return text;
}
