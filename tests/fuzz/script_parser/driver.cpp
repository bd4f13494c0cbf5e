// A fuzzing driver of our own for builds without libFuzzer: replays a seed corpus, then runs random and
// mutated inputs for a set time. Every input must finish within a second of processor time (measured on the
// thread, so a busy machine that deschedules the run does not count against it).
//
//   script_parser_fuzz [--seconds S] [--seed N] [corpus directories or files...]
//
// The seed of the random stream is printed first, so a failing run can be repeated exactly.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Feeds the fuzz target first with the corpus and then with generated inputs until a deadline,
// ending at the first input that runs too long. The corpus is read whole into memory before
// anything runs, because mutation draws on it at random. One generator supplies every random
// choice, so the inputs follow from its seed together with the contents and order of the corpus;
// the time given only decides how far the sequence gets. The process exits with 0 when all inputs
// pass, 1 for a slow input and 2 for an unreadable file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Clock = std::chrono::steady_clock;

// Fragments of the language, so random inputs reach past the lexer.
const char* const kFragments[] = {
    "x", "y", "a", "i", "notional", "café", "_", " ", "\n", "\r\n", "\t", ";", "=", "+=", "-=", "*=", "/=",
    "+", "-", "*", "/", "**", "==", "!=", "<", "<=", ">", ">=", "!", "(", ")", "[", "]", "{", "}", ",", ".",
    "and", "or", "not", "if", "else", "then", "end", "for", "in", "on", "pays", "true", "false", "0", "1",
    "2.5", "1.", "007", "1e5", "99999999999999999999999999999999999999", "\"", "\"EUR\"", "\"USD\"", "\"eur\"",
    "\"2024-01-02\"", "\"2024-13-01\"", "\"actual360\"", "\"AAPL\"", "#", "//", "\\", "$", "\xff", "\xc3",
    "\xe2\x82\xac", "\x00", "Spot(", "Df(", "RateIndex(", "exp(", "ln(", "pow(", "min(", "max(", "cvg(",
    "fif(", "range(", ".mean()", ".std()", ".append(", "[0]",
};

std::string random_bytes(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> len(0, 64), byte(0, 255);
    std::string s(static_cast<std::size_t>(len(rng)), '\0');
    for (auto& c : s) c = static_cast<char>(byte(rng));
    return s;
}

// Each fragment is followed by a space, so two neighbours such as "1" and "2.5" stay separate
// instead of merging into one number.
std::string random_fragments(std::mt19937_64& rng) {
    std::uniform_int_distribution<std::size_t> count(1, 40), pick(0, std::size(kFragments) - 1);
    std::string s;
    for (std::size_t n = count(rng); n > 0; --n) {
        const char* f = kFragments[pick(rng)];
        // The "\x00" entry reads as an empty C string, so an empty fragment stands for a single
        // NUL byte.
        s += *f ? std::string(f) : std::string(1, '\0');
        s += ' ';
    }
    return s;
}

// Applies one to four edits, each to the result of the one before. The corpus must not be empty,
// since the splice draws an index up to corpus.size() - 1, which would wrap around.
std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> op(0, 6), steps(1, 4), byte(0, 255);
    // The limit is inclusive: size() - 1 picks an existing byte and needs a non-empty string,
    // while size() is a valid insert position at the end.
    auto at = [&](std::size_t limit) { return std::uniform_int_distribution<std::size_t>(0, limit)(rng); };
    for (int n = steps(rng); n > 0; --n) {
        switch (op(rng)) {
            case 0:  // flip a byte
                // The mask has one bit set, so a single bit changes: a shift of 5 gives 32 and
                // turns 'A' (65) into 'a' (97).
                if (!s.empty()) s[at(s.size() - 1)] ^= static_cast<char>(1 << at(7));
                break;
            case 1:  // insert a random byte
                s.insert(at(s.size()), 1, static_cast<char>(byte(rng)));
                break;
            case 2: {  // insert a fragment of the language
                const char* f = kFragments[at(std::size(kFragments) - 1)];
                s.insert(at(s.size()), *f ? std::string(f) : std::string(1, '\0'));
                break;
            }
            case 3:  // erase a range
                if (!s.empty()) {
                    const std::size_t from = at(s.size() - 1);
                    s.erase(from, at(s.size() - from));
                }
                break;
            case 4: {  // repeat a short range many times: deep nesting and long chains
                if (s.empty()) break;
                const std::size_t from = at(s.size() - 1);
                // The chunk has 1 to 9 bytes and stays inside the string: with 10 bytes and from =
                // 7 the minimum is 2, giving 1 to 3 bytes. With up to 700 copies, one edit adds at
                // most 6300 bytes.
                const std::string chunk = s.substr(from, 1 + at(std::min<std::size_t>(8, s.size() - from - 1)));
                std::string repeated;
                for (std::size_t k = at(700); k > 0; --k) repeated += chunk;
                s.insert(from, repeated);
                break;
            }
            case 5: {  // splice in part of another seed
                const std::string& other = corpus[at(corpus.size() - 1)];
                if (other.empty()) break;
                const std::size_t from = at(other.size() - 1);
                s.insert(at(s.size()), other.substr(from, at(other.size() - from)));
                break;
            }
            default:  // cut the end
                s.resize(at(s.size()));
        }
    }
    return s;
}

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

bool run(const std::string& input) {
    const double start = thread_seconds();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    if (thread_seconds() - start <= 1.0) return true;
    std::fprintf(stderr, "input took more than a second of processor time (%zu bytes):\n", input.size());
    // Unsigned bytes keep values above 127 at two hex digits; a signed char would be sign-extended
    // when passed to fprintf.
    for (unsigned char c : input) std::fprintf(stderr, "\\x%02x", c);
    std::fprintf(stderr, "\n");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2.0;
    std::uint64_t seed = std::random_device{}();
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option counts only with a value after it; as the last argument it is taken for a
        // path.
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::vector<std::filesystem::path> files;
            if (std::filesystem::is_directory(arg)) {
                for (const auto& entry : std::filesystem::directory_iterator(arg))
                    if (entry.is_regular_file()) files.push_back(entry.path());
                // Directory order is unspecified, and mutation picks seeds by index, so without
                // sorting the same seed could produce different inputs.
                std::sort(files.begin(), files.end());
            } else {
                files.emplace_back(arg);
            }
            for (const auto& f : files) {
                std::ifstream in(f, std::ios::binary);
                if (!in) {
                    std::fprintf(stderr, "cannot read %s\n", f.c_str());
                    return 2;
                }
                corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
    }
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    // The target may abort the process, which would lose buffered output and with it the seed
    // needed to repeat the run.
    std::fflush(stdout);

    for (const auto& input : corpus)
        if (!run(input)) return 1;

    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> strategy(0, 3);
    // Set after the replay, so the corpus does not use up the time for generated inputs.
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    std::size_t runs = 0;
    while (Clock::now() < deadline) {
        std::string input;
        // Without a corpus the remainder leaves only cases 0 and 1, so the mutation branch never
        // indexes an empty vector. With one, draws 2 and 3 both mutate, about half of the inputs.
        switch (corpus.empty() ? strategy(rng) % 2 : strategy(rng)) {
            case 0: input = random_bytes(rng); break;
            case 1: input = random_fragments(rng); break;
            default: {
                const std::string& base =
                    corpus[std::uniform_int_distribution<std::size_t>(0, corpus.size() - 1)(rng)];
                input = mutate(base, corpus, rng);
            }
        }
        if (!run(input)) return 1;
        ++runs;
    }
    std::printf("%zu seeds replayed, %zu generated inputs in %.1f s\n", corpus.size(), runs, seconds);
    return 0;
}
