// The yardstick for the guard's process start: a minimal C++ program that links the same curl
// and OpenSSL and answers one line, as the guard does for a refused request.
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <iostream>
#include <string>

int main() {
    std::string line;
    std::getline(std::cin, line);
    std::cout << "{\"error\": \"" << (curl_version() && OpenSSL_version_num() ? "none" : "") << "\"}" << std::endl;
    return 1;
}
