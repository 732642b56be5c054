#pragma once
// Binary modules written byte by byte, for shapes the text format cannot say briefly (a function
// with a quarter of a billion locals) and for the fuzz loop's mutations.
#include <cstdint>
#include <string>

namespace halvenor::wasm::test {

inline void put_leb(std::string& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

inline std::string section(std::uint8_t id, const std::string& body) {
    std::string s(1, static_cast<char>(id));
    put_leb(s, body.size());
    return s + body;
}

// (module (func (export "main") (local <count> i32) <body>)), optionally calling itself first,
// so that each frame holds `count` locals.
inline std::string module_with_locals(std::uint64_t count, bool recursive) {
    std::string out("\0asm\1\0\0\0", 8);
    out += section(1, std::string("\x01\x60\x00\x00", 4));       // one type: [] -> []
    out += section(3, std::string("\x01\x00", 2));               // one function of type 0
    out += section(7, std::string("\x01\x04main\x00\x00", 8));   // export "main" = func 0
    std::string body("\x01", 1);                                 // one group of locals
    put_leb(body, count);
    body += '\x7f';  // i32
    if (recursive) body += std::string("\x10\x00", 2);  // call 0
    body += '\x0b';
    std::string code("\x01", 1);
    put_leb(code, body.size());
    out += section(10, code + body);
    return out;
}

}  // namespace halvenor::wasm::test
