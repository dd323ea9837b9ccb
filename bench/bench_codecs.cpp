// Throughput of compression methods 1 and 3 on a corpus, side by side with compress(1) at 12
// bits on the same data in the same run, in processor time. Ours runs in memory as the backup
// stream drives it (8,192-byte blocks from a source that hands out 8,192-byte windows); the peer
// reads the corpus from the page cache and writes to /dev/null or a file in /tmp.
//
//   bench_codecs CORPUS_FILE [ROUNDS]
//
// The last lines are "ratio <name> <ours/peer>", one per comparison.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "engine/codec/cipher_crc.h"
#include "engine/codec/lzw.h"
#include "engine/codec/rle.h"
#include "engine/core/engine_state.h"
#include "platform/machine.h"
#include "tests/support/memory_source.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Coder = int16_t (*)(ByteSource, uint8_t*, uint16_t, uint16_t&, uint8_t&);

constexpr size_t WindowBytes = 8192;
constexpr double Megabyte = 1e6;

// Runs a coder over input to its end; the output, or empty with a message on failure.
bool run_coder(Coder coder, const Bytes& input, Bytes& output) {
    qvtest::g_memory_source.reset(input, WindowBytes);
    output.clear();
    output.reserve(input.size() + input.size() / 2 + BlockBytes);
    uint8_t block[BlockBytes];
    for (;;) {
        uint16_t count = 0;
        uint8_t ended = 0;
        if (coder(qvtest::memory_byte_source(), block, BlockBytes, count, ended) != 0) {
            std::fprintf(stderr, "bench_codecs: the coder failed\n");
            return false;
        }
        output.insert(output.end(), block, block + count);
        if (ended != 0) return true;
    }
}

// Processor time (user and system) rather than wall time, so that other work on a shared
// machine disturbs both sides alike.
double own_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Best of rounds runs, in seconds of processor time as the clock measures it.
double best_seconds(int rounds, const std::function<bool()>& body,
                    double (*clock)() = own_cpu_seconds) {
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const double start = clock();
        if (!body()) return -1;
        best = std::min(best, clock() - start);
    }
    return best;
}

double shell_seconds(int rounds, const std::string& command) {
    return best_seconds(
        rounds, [&] { return std::system(command.c_str()) == 0; }, children_cpu_seconds);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double rate(size_t bytes, double seconds) {
    return static_cast<double>(bytes) / Megabyte / seconds;
}

Bytes first_bytes(const Bytes& corpus, size_t size) {
    return Bytes(corpus.begin(),
                 corpus.begin() + static_cast<std::ptrdiff_t>(std::min(size, corpus.size())));
}

// Up to size bytes of the corpus's text files, one after another. The corpus is a tar archive
// (a 512-byte header before each member, whose data is padded to 512-byte records); a member
// counts as text when it holds no zero byte. It begins with pseudo-random bytes and zeros, so
// its first bytes are no sample of text. Empty when the corpus is not such an archive.
Bytes sample_text(const Bytes& corpus, size_t size) {
    constexpr size_t Record = 512;
    constexpr size_t SizeOffset = 124;
    constexpr size_t SizeDigits = 12;
    constexpr size_t TypeOffset = 156;
    Bytes text;
    size_t at = 0;
    while (at + Record <= corpus.size() && corpus[at] != 0 && text.size() < size) {
        const auto* header = reinterpret_cast<const char*>(corpus.data() + at);
        const std::string digits(header + SizeOffset, SizeDigits);
        char* digits_end = nullptr;
        const unsigned long long length = std::strtoull(digits.c_str(), &digits_end, 8);
        if (digits_end == digits.c_str() || length > corpus.size() - at - Record) break;
        const char type = header[TypeOffset];
        const auto* data = corpus.data() + at + Record;
        const bool regular = type == '0' || type == '\0';
        if (regular && length > 0 && std::find(data, data + length, 0) == data + length) {
            const size_t taken = std::min<size_t>(length, size - text.size());
            text.insert(text.end(), data, data + taken);
        }
        at += Record + (length + Record - 1) / Record * Record;
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_codecs CORPUS_FILE [ROUNDS]\n");
        return 2;
    }
    const std::string corpus_path = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const Bytes corpus = read_file(corpus_path);
    if (corpus.empty()) {
        std::fprintf(stderr, "bench_codecs: cannot read corpus '%s'\n", corpus_path.c_str());
        return 3;
    }
    pc::Machine machine;
    pc::set_current(&machine);

    std::printf("corpus %s: %zu bytes, best of %d rounds\n", corpus_path.c_str(), corpus.size(),
                rounds);

    // Method 1 against compress -b12.
    Bytes packed, unpacked;
    const double ours_compress =
        best_seconds(rounds, [&] { return run_coder(kt_Compress1, corpus, packed); });
    const double ours_expand =
        best_seconds(rounds, [&] { return run_coder(kt_Expand1, packed, unpacked); });
    if (ours_compress < 0 || ours_expand < 0) return 3;
    if (unpacked != corpus) {
        std::fprintf(stderr, "bench_codecs: method 1 did not give the corpus back\n");
        return 3;
    }
    // A file of this run's own: benchmarks may run side by side.
    std::string peer_file = "/tmp/bench-codecs-XXXXXX";
    const int peer_fd = ::mkstemp(peer_file.data());
    if (peer_fd < 0) {
        std::fprintf(stderr, "bench_codecs: cannot make a temporary file\n");
        return 3;
    }
    ::close(peer_fd);
    const double peer_compress =
        shell_seconds(rounds, "compress -b12 -c < '" + corpus_path + "' > " + peer_file);
    const double peer_expand =
        shell_seconds(rounds, "compress -d -c < " + peer_file + " > /dev/null");
    const Bytes peer_packed = read_file(peer_file);
    std::remove(peer_file.c_str());
    if (peer_compress < 0 || peer_expand < 0) {
        std::fprintf(stderr, "bench_codecs: compress(1) failed (is ncompress installed?)\n");
        return 3;
    }

    std::printf("%-28s %10s %10s %12s\n", "", "ours MB/s", "peer MB/s", "ours/peer");
    std::printf("%-28s %10.1f %10.1f %12.2f\n", "method 1 compress (-b12)",
                rate(corpus.size(), ours_compress), rate(corpus.size(), peer_compress),
                peer_compress / ours_compress);
    std::printf("%-28s %10.1f %10.1f %12.2f\n", "method 1 expand (-d)",
                rate(corpus.size(), ours_expand), rate(corpus.size(), peer_expand),
                peer_expand / ours_expand);
    std::printf("method 1 output %zu bytes (%.1f%%), compress -b12 output %zu bytes (%.1f%%)\n",
                packed.size(),
                100.0 * static_cast<double>(packed.size()) / static_cast<double>(corpus.size()),
                peer_packed.size(),
                100.0 * static_cast<double>(peer_packed.size()) /
                    static_cast<double>(corpus.size()));

    // Method 1 on many short streams, one per small file: what starting a stream costs.
    {
        constexpr size_t ShortStreams = 5000;
        constexpr size_t ShortBytes = 500;
        std::vector<Bytes> pieces;
        for (size_t i = 0; i < ShortStreams && (i + 1) * ShortBytes <= corpus.size(); ++i)
            pieces.emplace_back(corpus.begin() + static_cast<std::ptrdiff_t>(i * ShortBytes),
                                corpus.begin() + static_cast<std::ptrdiff_t>((i + 1) * ShortBytes));
        Bytes short_packed;
        const double short_seconds = best_seconds(rounds, [&] {
            for (const Bytes& piece : pieces)
                if (!run_coder(kt_Compress1, piece, short_packed)) return false;
            return true;
        });
        if (short_seconds < 0 || pieces.empty()) return 3;
        std::printf("method 1 compress, %zu streams of %zu bytes: %.2f us per stream\n",
                    pieces.size(), ShortBytes,
                    short_seconds / static_cast<double>(pieces.size()) * 1e6);
    }

    // Method 3 on zeros, text, the corpus's first 16 MB (what "text" once stood for) and the
    // whole corpus (no peer: it should run at memory speed).
    constexpr size_t SampleBytes = 16u << 20;
    const struct {
        const char* name;
        Bytes data;
    } rle_inputs[] = {
        {"zeros", Bytes(SampleBytes, 0)},
        {"text", sample_text(corpus, SampleBytes)},
        {"head", first_bytes(corpus, SampleBytes)},
        {"corpus", corpus},
    };
    for (const auto& input : rle_inputs) {
        if (input.data.empty()) {
            std::printf("method 3 %-8s (no such files in the corpus)\n", input.name);
            continue;
        }
        Bytes rle_packed, rle_unpacked;
        const double compress_seconds =
            best_seconds(rounds, [&] { return run_coder(kt_Compress3, input.data, rle_packed); });
        const double expand_seconds =
            best_seconds(rounds, [&] { return run_coder(kt_Expand3, rle_packed, rle_unpacked); });
        if (compress_seconds < 0 || expand_seconds < 0 || rle_unpacked != input.data) {
            std::fprintf(stderr, "bench_codecs: method 3 failed on %s\n", input.name);
            return 3;
        }
        std::printf("method 3 %-8s compress %8.1f MB/s   expand %8.1f MB/s   output %.1f%%\n",
                    input.name, rate(input.data.size(), compress_seconds),
                    rate(input.data.size(), expand_seconds),
                    100.0 * static_cast<double>(rle_packed.size()) /
                        static_cast<double>(input.data.size()));
    }

    // The file CRC, in the pieces the backup stream reads.
    {
        uint16_t crc = 0;
        const double crc_seconds = best_seconds(rounds, [&] {
            for (size_t at = 0; at < corpus.size(); at += BlockBytes)
                crc = kt_Crc16Update(crc, corpus.data() + at,
                                     std::min<size_t>(BlockBytes, corpus.size() - at));
            return true;
        });
        std::printf("file CRC-16 %8.1f MB/s (%04x)\n", rate(corpus.size(), crc_seconds), crc);
    }

    std::printf("ratio lzw-compress %.2f\n", peer_compress / ours_compress);
    std::printf("ratio lzw-expand %.2f\n", peer_expand / ours_expand);
    return 0;
}
