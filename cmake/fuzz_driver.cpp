// A small, deterministic driver for libFuzzer-style targets (LLVMFuzzerTestOneInput), built with
// the project's own compiler so fuzz targets also run in the sanitizer test build. It feeds every
// file of the seed corpus, then a bounded number of mutations of them (bit flips, byte changes,
// truncations, duplications and splices) from a fixed seed, so a run is repeatable.
//
// usage: NAME_fuzz CORPUS_DIR [ITERATIONS]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
  Bytes b = corpus[rng() % corpus.size()];
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 3: {
        if (b.empty()) break;
        size_t at = rng() % b.size();
        size_t len = 1 + rng() % std::min<size_t>(16, b.size() - at);
        Bytes chunk(b.begin() + at, b.begin() + at + len);
        b.insert(b.begin() + rng() % b.size(), chunk.begin(), chunk.end());
        break;
      }
      case 4: {
        const Bytes& other = corpus[rng() % corpus.size()];
        if (other.empty()) break;
        size_t at = rng() % other.size();
        b.insert(b.end(), other.begin() + at, other.end());
        break;
      }
      default:
        b.insert(b.begin() + (b.empty() ? 0 : rng() % b.size()),
                 static_cast<uint8_t>("\x00\xff\x7f\x80{}[]\":,"[rng() % 11]));
        break;
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [ITERATIONS]\n", argv[0]);
    return 2;
  }
  long iterations = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
  std::vector<Bytes> corpus;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) corpus.push_back(readFile(f));
  if (corpus.empty()) corpus.push_back({});
  for (const auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
  std::mt19937_64 rng(0x5eed);
  for (long i = 0; i < iterations; ++i) {
    Bytes b = mutate(corpus, rng);
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
  std::printf("%zu seeds, %ld mutations: no crash\n", corpus.size(), iterations);
  return 0;
}
