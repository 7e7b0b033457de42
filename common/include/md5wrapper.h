// MD5 of a text or of a file as 32 lowercase hexadecimal digits. Hashes of
// queued files, of "update.xml" and of copies read back are all made here and
// compared as plain text.
#pragma once

#include <cstdio>
#include <string>

class md5Engine;

class md5wrapper
{
  public:
    md5wrapper();
    ~md5wrapper();
    md5wrapper(const md5wrapper&) = delete;
    md5wrapper& operator=(const md5wrapper&) = delete;

    // Every byte of the text, zero bytes included.
    std::string getHashFromString(const std::string& text);
    // "-1" when the file cannot be opened, or cannot be read to its end.
    std::string getHashFromFile(const std::string& path);
    // What an open descriptor reads from where it stands to its end; "-1" when
    // a read fails. The descriptor stays open.
    std::string getHashFromDescriptor(int fd);
    std::string hashit(const std::string& text);
    std::string convToString(const unsigned char* digest);

  private:
    // What the stream reads to its end, in 1024-byte reads; closes it.
    std::string hashOf(FILE* file);

    md5Engine* engine;
};
