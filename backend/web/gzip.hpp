// Gzip of JSON answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

struct Request;
struct Response;

// Compresses a JSON answer in place when the client accepts gzip and it pays
// off; adds "Accept-Encoding" to Vary for every JSON answer it considers.
void compress_json_response(const Request& request, Response& response,
                            std::size_t minimum_size = 1024);

// Whether the request's Accept-Encoding admits gzip (directly or through "*").
bool accepts_gzip(const Request& request);

// Gzip member of `data` at `level` with modification time 0 (equal input
// gives identical output).
std::string gzip_compress(std::string_view data, int level = 4);
std::string gzip_decompress(std::string_view data);  // for tests and readers

}  // namespace web
