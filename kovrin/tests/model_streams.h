// Streams made by the engine's own model: the predictor re-creates blocks
// from parameters alone (no corrections at all) over a plain text, and the
// writer turns them into deflate bytes. They are the only streams with the
// hashes, add policies and matchers no producer of the corpus uses
// (zlib-ng's, CRC-32C's, the random vector's, MiniZ's), so the predictor
// tests and the whole-stream tests share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "correction_script.h"
#include "predictor_harness.h"

namespace kovrin::test {

struct ModelSetting {
    std::string name;
    TokenPredictorParameters params;
};

// Every hash tag 1-7 (tag 1 as zlib's default and as a smaller memory
// level's), every add policy, greedy and lazy (with and without zlib's
// carry-over), dynamic and fixed blocks; blocks of at most 4095 tokens.
inline std::vector<ModelSetting> model_settings() {
    using estimator::add_policy_estimator::DictionaryAddPolicy;
    using estimator::kovrin_parameter_estimator::HuffmanStrategy;
    using estimator::kovrin_parse_config::MatchingType;
    using hash_algorithm::HashAlgorithm;
    using hash_algorithm::HashAlgorithmTag;
    struct Hash {
        const char* name;
        HashAlgorithm hash;
    };
    const Hash hashes[] = {
        {"zlib 5/32767", HashAlgorithm::zlib_rotating(32767, 5)},
        {"zlib 4/4095", HashAlgorithm::zlib_rotating(4095, 4)},
        {"miniz", HashAlgorithm::make(HashAlgorithmTag::MiniZ)},
        {"libdeflate4fast", HashAlgorithm::make(HashAlgorithmTag::Libdeflate4Fast)},
        {"libdeflate4", HashAlgorithm::make(HashAlgorithmTag::Libdeflate4)},
        {"zlibng", HashAlgorithm::make(HashAlgorithmTag::ZlibNG)},
        {"random", HashAlgorithm::make(HashAlgorithmTag::RandomVector)},
        {"crc32c", HashAlgorithm::make(HashAlgorithmTag::Crc32c)},
    };
    struct Policy {
        const char* name;
        DictionaryAddPolicy policy;
    };
    const Policy policies[] = {
        {"all", {DictionaryAddPolicy::Tag::AddAll, 0}},
        {"first 8", {DictionaryAddPolicy::Tag::AddFirst, 8}},
        {"first+last 16", {DictionaryAddPolicy::Tag::AddFirstAndLast, 16}},
        {"first-except-4K", {DictionaryAddPolicy::Tag::AddFirstExcept4K, 0}},
        {"first+edge", {DictionaryAddPolicy::Tag::AddFirstAndWindowEdge, 0}},
    };
    struct Matcher {
        const char* name;
        MatchingType matching;
        bool zlib_compatible;
    };
    const Matcher matchers[] = {
        {"greedy", MatchingType::greedy(), true},
        {"lazy zlib", MatchingType::lazy(8, 32), true},
        {"lazy", MatchingType::lazy(8, 32), false},
    };
    std::vector<ModelSetting> out;
    for (const Hash& h : hashes)
        for (const Policy& a : policies)
            for (const Matcher& m : matchers)
                for (const HuffmanStrategy s : {HuffmanStrategy::Dynamic, HuffmanStrategy::Static}) {
                    TokenPredictorParameters p = model_params();
                    p.hash_algorithm = h.hash;
                    p.add_policy = a.policy;
                    p.matching = m.matching;
                    p.zlib_compatible = m.zlib_compatible;
                    p.huffman_strategy = s;
                    p.max_chain = 32;
                    p.max_distance_len3 = 4096;
                    p.max_tokens_per_block = 4095;
                    out.push_back({std::string(h.name) + ", " + a.name + ", " + m.name +
                                       (s == HuffmanStrategy::Static ? ", fixed" : ", dynamic"),
                                   p});
                }
    return out;
}

// The deflate bytes the model makes of `plain` with no corrections, or the error.
inline Result<std::vector<uint8_t>> model_stream(const TokenPredictorParameters& params,
                                                 const kovrin_input::PlainText& plain) {
    const std::vector<uint8_t> none;
    KOVRIN_TRY(blocks, recreate_blocks(plain, params, none, plain.data.size() + 1));
    return write_blocks(blocks);
}

}  // namespace kovrin::test
