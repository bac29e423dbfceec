/*
 * Turns the text of a MIL program into a Program in two passes. The Lexer splits the whole text
 * into tokens that point back into it, closed by one end token; a recursive-descent Parser then
 * walks them with lookahead, building functions, blocks, operations, argument bindings, types and
 * literal values. Literal scalars stay tokens until their declared type is known, then become
 * packed bytes, strings or nested values. Every error throws a model error headed
 * file:line:column, which a Locator works out from the failing token's place in the text, and a
 * shared depth counter bounds the recursion.
 */
#include "Platform/CoreML/Mil/MilParser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Runtime/Element.hpp"

namespace coreml::mil {

namespace {

// Punctuation tokens are always one character, which is why the parser reads text()[0]; arrow is
// the two-character '->', and end is the single empty token closing every token list.
enum class TokenKind : std::uint8_t { end, identifier, integer, floating, string, punctuation, arrow };

// A token keeps only its text: where that lies in the program tells its line and column, which are
// wanted only for operations and errors. A large program has over a hundred thousand tokens, fresh
// memory that the system clears before the lexer writes it: 16 bytes a token rather than a view's 24,
// on ordinary pages. A 2 MB page saved faults, but where the host has taken its free memory back, the
// system clears such a page at a cost of up to 9 ms (measured on a 400 KB program's load: 0.2-8.6 ms
// of the loading thread clearing its one large page of tokens, 0.0-0.3 ms clearing ordinary ones, the
// parse's other system time the same). Programs are far shorter than 4 GB (the lexer refuses a longer
// one).
struct Token {
    TokenKind kind = TokenKind::end;
    std::uint32_t size = 0;
    const char* data = nullptr;  // inside the program text; its end at the end
    std::string_view text() const { return {data, size}; }
};
static_assert(sizeof(Token) <= 16);
using Tokens = std::vector<Token>;

// Lines and columns of places in the program text. Places are asked for mostly in order (each
// operation's, as the parser meets them), so a cursor moves forward over the text counting lines; a
// place behind it starts the count again.
class Locator {
public:
    // Only a view of the text is kept, so the text must outlive the locator; places may come in
    // any order, and forward order is simply the cheap case.
    explicit Locator(std::string_view text) : text_(text) {}

    SourceLocation at(const char* place) {
        // A pointer outside the text is reported at the end of the text; the end token's place,
        // one past the last character, lies inside this range.
        const std::size_t offset = place >= text_.data() && place <= text_.data() + text_.size()
                                       ? static_cast<std::size_t>(place - text_.data())
                                       : text_.size();
        // Going backward restarts the count from the top, so one out-of-order place costs a rescan
        // of the text up to it.
        if (offset < cursor_) {
            cursor_ = lineStart_ = 0;
            line_ = 1;
        }
        while (cursor_ < offset) {
            // The search stops before offset, so a place that is itself a newline stays on the
            // line that newline ends.
            const void* newline = std::memchr(text_.data() + cursor_, '\n', offset - cursor_);
            if (!newline) {
                cursor_ = offset;
                break;
            }
            cursor_ = static_cast<std::size_t>(static_cast<const char*>(newline) - text_.data()) + 1;
            lineStart_ = cursor_;
            ++line_;
        }
        // Columns count bytes from 1, not characters, so a multibyte UTF-8 character earlier on
        // the line adds more than one.
        return {line_, static_cast<std::uint32_t>(offset - lineStart_ + 1)};
    }

private:
    std::string_view text_;
    // cursor_ is the offset up to which lines have been counted, and lineStart_ the offset where
    // line_ begins.
    std::size_t cursor_ = 0, lineStart_ = 0;
    std::uint32_t line_ = 1;
};

// The limit on DepthGuard nesting. Blocks, types, literals, bodies and bracketed lists all count
// toward it, which bounds the parser's recursion.
constexpr int kMaxDepth = 200;

// Lists sized ahead of parsing are sized at most this far: malformed text (a body of bare ';'s, an
// argument list of bare ','s) must not make the parser reserve far more than its items could need.
constexpr std::size_t kMaxOperationsReserved = std::size_t{1} << 16;
// An argument list longer than this still parses; the list just grows past its reservation.
constexpr std::size_t kMaxArgumentsReserved = 64;

class Lexer {
public:
    // The text and the file name are both held by reference and must outlive the lexer.
    Lexer(std::string_view text, const std::string& fileName) : text_(text), fileName_(fileName) {}

    // Returns every token in order, followed by exactly one end token whose data points one past
    // the text's last character; the parser's lookahead relies on that final token.
    Tokens tokenize() {
        // This check keeps every token size and offset within the 32 bits that Token stores.
        if (text_.size() > std::numeric_limits<std::uint32_t>::max())
            throwModelError(MLModelErrorCode::generic, fileName_ + ": the program text is longer than 4 GB.");
        Tokens tokens;
        // Programs written by converters average about four characters a token: room for a third more,
        // so that the tokens are not copied into a larger block part of the way.
        std::size_t room = text_.size() / 3 + 16;
        tokens.reserve(room);
        for (;;) {
            skipSpaceAndComments();
            Token token;
            // The start pointer is set before the kind is known, so any failure below is reported
            // at the token's first character.
            token.data = text_.data() + pos_;
            // Trailing space and comments end up here too: the end token is produced once
            // everything left has been skipped.
            if (pos_ >= text_.size()) {
                tokens.push_back(token);
                return tokens;
            }
            const std::size_t start = pos_;
            const char c = text_[pos_];
            if (c == '"') {
                // Inside a string, a backslash skips the next character, so \" does not close it.
                // The token keeps its quotes and escapes, and decodeString resolves them later.
                ++pos_;
                while (pos_ < text_.size() && text_[pos_] != '"') {
                    if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
                    ++pos_;
                }
                // Reported at the opening quote, where token.data still points.
                if (pos_ >= text_.size()) fail(token, "unterminated string literal");
                ++pos_;
                token.kind = TokenKind::string;
            } else if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
                // Tested before numbers, so a '-' followed by '>' is never read as a sign.
                pos_ += 2;
                token.kind = TokenKind::arrow;
            } else if (isDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < text_.size() &&
                                      (isDigit(text_[pos_ + 1]) || text_[pos_ + 1] == '.'))) {
                // A sign counts as part of a number only before a digit or a '.', as in "-3" or
                // "+.5". A bare leading '.' matches no rule and fails below.
                token.kind = lexNumber();
            } else if ((c == '-' || c == '+') && pos_ + 1 < text_.size() && isIdentifierStart(text_[pos_ + 1])) {
                // -inf, -nan
                ++pos_;
                while (pos_ < text_.size() && isIdentifierChar(text_[pos_])) ++pos_;
                // Any sign followed by a word becomes a floating token, not only "-inf" and
                // "-nan". The word is judged only when the value is converted, where strtod must
                // consume all of it.
                token.kind = TokenKind::floating;
            } else if (isIdentifierStart(c)) {
                while (pos_ < text_.size() && isIdentifierChar(text_[pos_])) ++pos_;
                // Identifier characters include '.', ':' and '@', so a name such as "a.b:c" is a
                // single token.
                token.kind = TokenKind::identifier;
            } else if (std::strchr("()[]{}<>,=;?", c) != nullptr) {
                // Every punctuation token is one character; '<' and '>' serve as type brackets,
                // and '?' marks an unknown dimension.
                ++pos_;
                token.kind = TokenKind::punctuation;
            } else {
                // printable renders control and non-ASCII bytes as \xNN, so the message stays
                // plain ASCII.
                fail(token, std::string("unexpected character '") + printable(c) + "'");
            }
            token.size = static_cast<std::uint32_t>(pos_ - start);
            tokens.push_back(token);
        }
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    static bool isIdentifierStart(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@';
    }
    static bool isIdentifierChar(char c) { return isIdentifierStart(c) || isDigit(c) || c == '.' || c == ':'; }
    static std::string printable(char c) {
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) return std::string(1, c);
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned char>(c));
        return buffer;
    }

    // Scans greedily and validates nothing; it only decides integer versus floating from the
    // presence of a '.' or an exponent. Examples: "42" is an integer, "1.5e-3" and "0x1.8p3" are
    // floating, and a lone "0x" is an integer token that conversion later rejects.
    TokenKind lexNumber() {
        bool floating = false;
        if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
        if (pos_ + 1 < text_.size() && text_[pos_] == '0' && (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X')) {
            pos_ += 2;
            while (pos_ < text_.size() && isHexDigit(text_[pos_])) ++pos_;
            if (pos_ < text_.size() && text_[pos_] == '.') {
                floating = true;
                ++pos_;
                while (pos_ < text_.size() && isHexDigit(text_[pos_])) ++pos_;
            }
            // In hex the exponent marker is 'p', since 'e' is a hex digit; the exponent itself is
            // decimal.
            if (pos_ < text_.size() && (text_[pos_] == 'p' || text_[pos_] == 'P')) {
                floating = true;
                ++pos_;
                if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
                while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
            }
            return floating ? TokenKind::floating : TokenKind::integer;
        }
        while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            floating = true;
            ++pos_;
            while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
        }
        // A decimal exponent such as "2e5" makes the token floating even without a '.'.
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            floating = true;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
        }
        return floating ? TokenKind::floating : TokenKind::integer;
    }

    void skipSpaceAndComments() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n' || c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
                // An empty token at the comment's start gives fail a place to report.
                const Token start{TokenKind::end, 0, text_.data() + pos_};
                pos_ += 2;
                while (pos_ + 1 < text_.size() && !(text_[pos_] == '*' && text_[pos_ + 1] == '/')) ++pos_;
                if (pos_ + 1 >= text_.size()) fail(start, "unterminated comment");
                pos_ += 2;
            } else {
                return;
            }
        }
    }

    // A fresh Locator counts lines from the start of the text to the failing place; the lexer
    // stops at its first error.
    [[noreturn]] void fail(const Token& at, const std::string& message) {
        const SourceLocation place = Locator(text_).at(at.text().data());
        throwModelError(MLModelErrorCode::generic, fileName_ + ":" + std::to_string(place.line) + ":" +
                                                       std::to_string(place.column) + ": " + message);
    }

    std::string_view text_;
    const std::string& fileName_;
    // Byte offset of the next unread character.
    std::size_t pos_ = 0;
};

// One scalar element of a literal body, before it is given its type.
struct Scalar {
    // The kind comes from the token kind, with true/false and the inf/nan words mapped by
    // parseScalar; makeTensor checks it against the declared element type.
    enum class Kind { integer, floating, string, boolean } kind;
    Token token;
};

// Walks the tokens by index. pos_ never moves past the final end token, so peek and next keep
// returning it at the end, and every "expected" check there reports "end of file" instead of
// reading out of range.
class Parser {
public:
    // The parser takes over the tokens but only references the text and file name. locator_ keeps
    // its cursor across the whole parse for function and operation locations.
    Parser(Tokens tokens, std::string_view text, const std::string& fileName)
        : tokens_(std::move(tokens)), text_(text), locator_(text), fileName_(fileName) {}

    // Expects program(version) [attributes] { functions } and nothing after it. The version may be
    // written as an integer or a float and is kept as its text, e.g. "1.0".
    Program parseProgram() {
        Program program;
        expectIdentifier("program");
        expectPunct('(');
        const Token& version = next();
        if (version.kind != TokenKind::integer && version.kind != TokenKind::floating)
            fail(version, "expected the program version");
        program.version = std::string(version.text());
        expectPunct(')');
        if (isPunct('[')) program.attributes = parseAttributes();
        expectPunct('{');
        while (!isPunct('}')) {
            // Gives a missing '}' its own message instead of parseFunction's "expected 'func'".
            if (peek().kind == TokenKind::end) fail(peek(), "expected '}' at the end of the program");
            program.functions.push_back(parseFunction());
        }
        next();
        if (peek().kind != TokenKind::end) fail(peek(), "unexpected text after the program");
        return program;
    }

private:
    // ---- tokens ----
    const Token& peek(std::size_t ahead = 0) const {
        // Indices past the end clamp to the last token, which is the end token. This relies on
        // tokenize always producing it, so the vector is never empty.
        const std::size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
        return tokens_[i];
    }
    const Token& next() {
        const Token& token = tokens_[pos_];
        // Stays on the end token once reached, so repeated calls at the end keep returning it.
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return token;
    }
    bool isPunct(char c, std::size_t ahead = 0) const {
        const Token& t = peek(ahead);
        // Reading text()[0] needs a non-empty token; the kind test first limits it to punctuation,
        // which is always one character long.
        return t.kind == TokenKind::punctuation && t.text()[0] == c;
    }
    bool isIdentifier(std::string_view text, std::size_t ahead = 0) const {
        const Token& t = peek(ahead);
        return t.kind == TokenKind::identifier && t.text() == text;
    }
    void expectPunct(char c) {
        if (!isPunct(c)) fail(peek(), std::string("expected '") + c + "'");
        next();
    }
    void expectIdentifier(std::string_view text) {
        if (!isIdentifier(text)) fail(peek(), "expected '" + std::string(text) + "'");
        next();
    }
    // Consumes and copies one identifier. The message names what was wanted, e.g. "expected a
    // parameter name, found '='".
    std::string identifier(const char* what) {
        if (peek().kind != TokenKind::identifier) fail(peek(), std::string("expected ") + what);
        return std::string(next().text());
    }

    // The message shows at most 40 characters of the token found, or "end of file" for the end
    // token, e.g. "model.mil:3:12: expected ')', found ';'". A fresh Locator leaves locator_'s
    // cursor alone in this const method.
    [[noreturn]] void fail(const Token& at, const std::string& message) const {
        std::string found;
        if (at.kind == TokenKind::end)
            found = "end of file";
        else
            found = "'" + std::string(at.text().substr(0, 40)) + "'";
        const SourceLocation place = Locator(text_).at(at.text().data());
        throwModelError(MLModelErrorCode::generic, fileName_ + ":" + std::to_string(place.line) + ":" +
                                                       std::to_string(place.column) + ": " + message + ", found " +
                                                       found);
    }

    // Increments depth_ on entry and fails once it passes kMaxDepth. When a fully built guard
    // leaves scope, by return or by exception, its destructor undoes the increment.
    struct DepthGuard {
        DepthGuard(Parser& p) : parser(p) {
            if (++parser.depth_ > kMaxDepth) parser.fail(parser.peek(), "nesting too deep");
        }
        ~DepthGuard() { --parser.depth_; }
        Parser& parser;
    };

    // ---- structure ----
    Function parseFunction() {
        // Parses func name[<opset>](parameters) [attributes] { operations } -> (outputs); and
        // takes the location from the 'func' keyword.
        Function function;
        function.location = locator_.at(peek().text().data());
        expectIdentifier("func");
        function.name = identifier("the function name");
        if (isPunct('<')) {
            next();
            function.opset = identifier("the opset name");
            expectPunct('>');
        }
        expectPunct('(');
        // An empty parameter list is allowed here, because parseParameters itself needs at least
        // one parameter.
        if (!isPunct(')')) function.inputs = parseParameters();
        expectPunct(')');
        // Function attributes are read in tolerant mode, so values that are not literals survive
        // as text.
        if (isPunct('[')) function.attributes = parseAttributes(true);
        parseBlockBody(function.block);
        // Each function ends with ';' after its block's output list.
        expectPunct(';');
        return function;
    }

    // Reads 'type name' pairs separated by commas: at least one pair, with no trailing comma, e.g.
    // "tensor<fp32, [1, 3]> x, int32 n".
    std::vector<NamedValueType> parseParameters() {
        std::vector<NamedValueType> params;
        for (;;) {
            NamedValueType param;
            param.type = parseType();
            param.name = identifier("a parameter name");
            params.push_back(std::move(param));
            if (!isPunct(',')) return params;
            next();
        }
    }

    // Reads { operations } -> (outputs). A function's own block is at depth 1 here, because only
    // this call's guard is active then; an operation's nested blocks sit deeper.
    void parseBlockBody(Block& block) {
        DepthGuard guard(*this);
        // The reservation that follows counts the ';'s up to the matching '}'. That equals the
        // number of statements, because each statement ends with ';' and nested blocks keep their
        // ';'s inside braces.
        expectPunct('{');
        // A function's operations are counted first, so that the list is made once at its size rather
        // than copied into larger blocks of fresh memory as it grows (nested blocks are small, and
        // counting at every level would cost the nesting's depth times the text).
        if (depth_ == 1) block.operations.reserve(std::min(countUntilClosed(';', '}'), kMaxOperationsReserved));
        while (!isPunct('}')) {
            // Gives a missing '}' its own message instead of parseStatement's "expected a type".
            if (peek().kind == TokenKind::end) fail(peek(), "expected '}' at the end of the block");
            block.operations.push_back(parseStatement());
        }
        next();
        // The output list after '->' may be empty, as in "()", and accepts a trailing comma, as in
        // "(a,)"; each output is a bare identifier.
        if (peek().kind != TokenKind::arrow) fail(peek(), "expected '->' after the block");
        next();
        expectPunct('(');
        while (!isPunct(')')) {
            block.outputs.push_back(identifier("an output name"));
            if (isPunct(','))
                next();
            else if (!isPunct(')'))
                fail(peek(), "expected ',' or ')'");
        }
        next();
    }

    // How many `separator`s stand outside brackets from here up to the first `close` outside them (or
    // the end of the text, or a stray closing bracket), for sizing lists before they are parsed.
    std::size_t countUntilClosed(char separator, char close) const {
        // Scans ahead without moving pos_. Example: for "a = f(x, y); b = g(); }" with ';' and
        // '}', the count is 2, because the comma sits inside parentheses. '<' and '>' are not
        // treated as brackets, so a comma inside a type adds to the count; the result only sizes a
        // reservation.
        std::size_t count = 0;
        int depth = 0;
        for (std::size_t at = pos_; at < tokens_.size(); ++at) {
            const Token& t = tokens_[at];
            if (t.kind != TokenKind::punctuation) continue;
            const char c = t.text()[0];
            if (depth == 0 && c == close) break;
            if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}') {
                // A closer with no opener after pos_ ends the scan, which bounds text where the
                // close character never appears at depth 0.
                if (--depth < 0) break;
            } else if (c == separator && depth == 0) {
                ++count;
            }
        }
        return count;
    }

    // True at a compound type word followed by '<', or at any name dataTypeFromName recognises,
    // such as an element type written alone.
    bool startsType(std::size_t ahead = 0) const {
        const Token& t = peek(ahead);
        if (t.kind != TokenKind::identifier) return false;
        if ((t.text() == "tensor" || t.text() == "state" || t.text() == "list" || t.text() == "tuple" ||
             t.text() == "dict") &&
            isPunct('<', ahead + 1))
            return true;
        return dataTypeFromName(t.text()).has_value();
    }

    // Reads one statement in order: outputs and '=', the operation name with (name = argument,
    // ...), optional attributes, optional nested blocks, then ';'. Several outputs need a
    // parenthesised list.
    Operation parseStatement() {
        Operation op;
        op.location = locator_.at(peek().text().data());
        // An identifier followed directly by '(' can only be an operation call, because outputs
        // start with a type followed by a name or by '<'; such a statement has no outputs.
        const bool zeroOutputs = peek().kind == TokenKind::identifier && isPunct('(', 1);
        if (!zeroOutputs) {
            if (isPunct('(')) {
                next();
                op.outputs = parseParameters();
                expectPunct(')');
            } else {
                op.outputs = parseParameters();
            }
            expectPunct('=');
        }
        // The location kept is that of the operation name, replacing the statement-start location
        // set above.
        op.location = locator_.at(peek().text().data());
        op.type = identifier("an operation name");
        expectPunct('(');
        // Reserves one slot per top-level comma plus one, capped at kMaxArgumentsReserved.
        if (!isPunct(')')) op.inputs.reserve(std::min(countUntilClosed(',', ')') + 1, kMaxArgumentsReserved));
        while (!isPunct(')')) {
            std::string name = identifier("an argument name");
            expectPunct('=');
            op.inputs.emplace_back(std::move(name), parseArgument());
            if (isPunct(','))
                next();
            else if (!isPunct(')'))
                fail(peek(), "expected ',' or ')' in the argument list");
        }
        next();
        if (isPunct('[')) op.attributes = parseAttributes();
        // Nested blocks (control flow): [name] [(params)] { ... } -> (outputs)
        while (!isPunct(';')) {
            // Each pass reads one nested block of a control-flow operation, so "cond(...) { ... }
            // -> (a) { ... } -> (b);" yields two blocks. The loop ends at the statement's ';'.
            Block block;
            // A block gets a name only when an identifier is followed directly by its '('
            // parameters or its '{'.
            if (peek().kind == TokenKind::identifier && (isPunct('(', 1) || isPunct('{', 1)))
                block.name = std::string(next().text());
            if (isPunct('(')) {
                next();
                if (!isPunct(')')) block.inputs = parseParameters();
                expectPunct(')');
            }
            // Anything other than a block at this point means the statement was never closed,
            // hence the ';' message.
            if (!isPunct('{')) fail(peek(), "expected ';' after the operation");
            parseBlockBody(block);
            op.blocks.push_back(std::move(block));
        }
        next();
        return op;
    }

    // A parenthesised argument is a tuple of bindings, e.g. values = (a, b, fp32(1.0)), and "()"
    // makes an empty tuple. Anything else is a single binding.
    Argument parseArgument() {
        Argument argument;
        if (isPunct('(')) {
            next();
            argument.tuple = true;
            while (!isPunct(')')) {
                argument.bindings.push_back(parseBinding());
                if (isPunct(','))
                    next();
                else if (!isPunct(')'))
                    fail(peek(), "expected ',' or ')' in a tuple argument");
            }
            next();
            return argument;
        }
        argument.bindings.push_back(parseBinding());
        return argument;
    }

    // A compound type word always starts a literal. An element-type name starts one only when '('
    // follows, as in "fp32(0.5)", so a variable named like a type is still read as a variable.
    bool startsLiteral() const {
        if (!startsType()) return false;
        const Token& t = peek();
        if (t.text() == "tensor" || t.text() == "state" || t.text() == "list" || t.text() == "tuple" ||
            t.text() == "dict")
            return true;
        return isPunct('(', 1);  // a bare dtype name is a literal only when followed by its value
    }

    // A binding holds either a literal value or a variable name, never both.
    Binding parseBinding() {
        Binding binding;
        if (startsLiteral())
            binding.value = parseLiteral();
        else
            binding.name = identifier("a variable name or a literal");
        return binding;
    }

    // Reads [name = value, ...] with a trailing comma allowed. A value is a literal, a bare
    // identifier kept as its text, or in tolerant mode any run of tokens up to ',' or ']', kept as
    // text.
    std::vector<std::pair<std::string, Value>> parseAttributes(bool tolerant = false) {
        std::vector<std::pair<std::string, Value>> attributes;
        expectPunct('[');
        while (!isPunct(']')) {
            std::string name = identifier("an attribute name");
            expectPunct('=');
            if (startsLiteral()) {
                // Remembered so that a failed literal can be read again from its first token.
                const std::size_t start = pos_;
                try {
                    attributes.emplace_back(std::move(name), parseLiteral());
                } catch (const platform::PlatformError&) {
                    // Function attributes (flexible-shape information) have no settled spelling: keep
                    // what cannot be read as an opaque string instead of refusing the program.
                    if (!tolerant) throw;
                    // Rewinds to the failed literal's first token, so skipBalanced captures the
                    // whole literal.
                    pos_ = start;
                    attributes.emplace_back(std::move(name), Value::makeString(skipBalanced()));
                }
            } else if (peek().kind == TokenKind::identifier) {
                attributes.emplace_back(std::move(name), Value::makeString(std::string(next().text())));
            } else if (tolerant) {
                attributes.emplace_back(std::move(name), Value::makeString(skipBalanced()));
            } else {
                fail(peek(), "expected a literal value");
            }
            if (isPunct(','))
                next();
            else if (!isPunct(']'))
                fail(peek(), "expected ',' or ']' in the attribute list");
        }
        next();
        return attributes;
    }

    // Skips one attribute value of unknown form (up to ',' or ']' outside brackets) and returns its text.
    std::string skipBalanced() {
        // Depth counts '(', '[', '{' and '<' against their closers, and a ',' or ']' ends the
        // value only at depth 0. Example: the tokens "foo < 1 , 2 >" followed by ']' return "foo <
        // 1 , 2 >", skipping the comma inside the angle brackets. Tokens are joined with single
        // spaces, so the original spacing is lost.
        int depth = 0;
        std::string text;
        for (;;) {
            const Token& t = peek();
            if (t.kind == TokenKind::end) fail(t, "unterminated attribute value");
            if (depth == 0 && t.kind == TokenKind::punctuation && (t.text()[0] == ',' || t.text()[0] == ']'))
                return text;
            if (t.kind == TokenKind::punctuation) {
                const char c = t.text()[0];
                if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
                if (c == ')' || c == ']' || c == '}' || c == '>') --depth;
            }
            if (!text.empty()) text += ' ';
            text += t.text();
            next();
        }
    }

    // ---- types ----
    std::int64_t parseDimension() {
        // A '?' or a symbolic name both become kUnknownDimension, so symbol names are not kept. An
        // integer must parse completely as a non-negative int64: "-1" fails for being negative,
        // and "+3" fails because from_chars takes no '+'.
        const Token& t = next();
        if (t.kind == TokenKind::punctuation && t.text()[0] == '?') return kUnknownDimension;
        if (t.kind == TokenKind::identifier) return kUnknownDimension;  // a symbolic dimension
        if (t.kind == TokenKind::integer) {
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(t.text().data(), t.text().data() + t.text().size(), value);
            if (ec != std::errc() || end != t.text().data() + t.text().size() || value < 0)
                fail(t, "invalid dimension");
            return value;
        }
        // Reached for floating, string and other punctuation tokens, which next() has already
        // consumed.
        fail(t, "expected a dimension");
    }

    // Handles tensor<dtype, [dims]>, state<type>, list<type[, length]>, tuple<types...> and
    // dict<key, value>. Any other name must be an element type and becomes ValueType::makeTensor
    // of it. Example: "tensor<fp32, [1, ?]>" gives fp32 with the shape {1, kUnknownDimension}.
    ValueType parseType() {
        DepthGuard guard(*this);
        const Token& t = peek();
        if (t.kind != TokenKind::identifier) fail(t, "expected a type");
        if (t.text() == "tensor" && isPunct('<', 1)) {
            // These two calls consume the keyword and its '<'.
            next();
            next();
            ValueType type;
            // The element-type token is consumed before it is checked, so a bad one is reported at
            // its own place.
            const Token& dtypeToken = next();
            auto dataType = dataTypeFromName(dtypeToken.text());
            if (dtypeToken.kind != TokenKind::identifier || !dataType) fail(dtypeToken, "expected an element type");
            type.tensor.dataType = *dataType;
            expectPunct(',');
            expectPunct('[');
            // A shape may be empty, as in "[]", and accepts a trailing comma.
            while (!isPunct(']')) {
                type.tensor.shape.push_back(parseDimension());
                if (isPunct(','))
                    next();
                else if (!isPunct(']'))
                    fail(peek(), "expected ',' or ']' in a shape");
            }
            next();
            expectPunct('>');
            return type;
        }
        if (t.text() == "state" && isPunct('<', 1)) {
            next();
            next();
            ValueType wrapped = parseType();
            expectPunct('>');
            return ValueType::makeState(std::move(wrapped));
        }
        if (t.text() == "list" && isPunct('<', 1)) {
            next();
            next();
            ValueType type;
            type.kind = ValueType::Kind::list;
            type.elements.push_back(parseType());
            if (isPunct(',')) {
                next();
                // The optional length is read like a dimension, so '?' or a name leaves it
                // unknown.
                type.listLength = parseDimension();
            }
            expectPunct('>');
            return type;
        }
        if (t.text() == "tuple" && isPunct('<', 1)) {
            next();
            next();
            ValueType type;
            type.kind = ValueType::Kind::tuple;
            // A tuple type may be empty, as in "tuple<>", and accepts a trailing comma.
            while (!isPunct('>')) {
                type.elements.push_back(parseType());
                if (isPunct(','))
                    next();
                else if (!isPunct('>'))
                    fail(peek(), "expected ',' or '>' in a tuple type");
            }
            next();
            return type;
        }
        if (t.text() == "dict" && isPunct('<', 1)) {
            next();
            next();
            ValueType type;
            type.kind = ValueType::Kind::dictionary;
            // elements[0] is the key type and elements[1] the value type; parseDictionaryBody
            // indexes them that way.
            type.elements.push_back(parseType());
            expectPunct(',');
            type.elements.push_back(parseType());
            expectPunct('>');
            return type;
        }
        auto dataType = dataTypeFromName(t.text());
        if (!dataType) fail(t, "expected a type");
        next();
        return ValueType::makeTensor(*dataType);
    }

    // ---- literals ----
    Value parseLiteral() {
        // A literal is its type followed by a parenthesised body, e.g. "tensor<int32, [2]>([1,
        // 2])" or "fp32(0.5)".
        DepthGuard guard(*this);
        ValueType type = parseType();
        expectPunct('(');
        Value value = parseBody(type);
        expectPunct(')');
        return value;
    }

    Value parseBody(const ValueType& type) {
        DepthGuard guard(*this);
        switch (type.kind) {
            case ValueType::Kind::tensor:
                return parseTensorBody(type);
            case ValueType::Kind::dictionary:
                return parseDictionaryBody(type);
            case ValueType::Kind::tuple:
            case ValueType::Kind::list:
                return parseSequenceBody(type);
            case ValueType::Kind::state:
                fail(peek(), "a state has no literal value");
        }
        // Reached only for a kind outside the cases above, since every case returns or fails.
        fail(peek(), "unexpected literal");
    }

    // The body is a BLOBFILE reference, a bracketed list flattened in row-major order, or one bare
    // scalar. Nesting is not compared with the shape: for tensor<int32, [2, 2]>, both [1, 2, 3, 4]
    // and [[1, 2], [3, 4]] give four values, and makeTensor checks only the total count.
    Value parseTensorBody(const ValueType& type) {
        if (isIdentifier("BLOBFILE")) return parseBlobFile(type);
        std::vector<Scalar> scalars;
        if (isPunct('['))
            collectList(scalars);
        else
            scalars.push_back(parseScalar());
        return makeTensor(type, scalars);
    }

    // Reads BLOBFILE(path = string(...), offset = uint64(...)) with the keys in any order. A
    // repeated key keeps its last value, and both keys must appear.
    Value parseBlobFile(const ValueType& type) {
        const Token& at = next();
        if (!type.tensor.hasStaticShape()) fail(at, "a weight reference needs a static shape");
        expectPunct('(');
        std::optional<std::string> path;
        std::optional<std::uint64_t> offset;
        while (!isPunct(')')) {
            // Kept so that an error about a value points at its key.
            const Token& keyToken = peek();
            std::string key = identifier("'path' or 'offset'");
            expectPunct('=');
            if (!startsLiteral()) fail(peek(), "expected a literal");
            const Value v = parseLiteral();
            if (key == "path") {
                if (!v.isStringScalar()) fail(keyToken, "the weight path must be a string");
                path = v.stringValue();
            } else if (key == "offset") {
                offset = integerOf(v, keyToken);
            } else {
                fail(keyToken, "unknown BLOBFILE argument '" + key + "'");
            }
            if (isPunct(','))
                next();
            else if (!isPunct(')'))
                fail(peek(), "expected ',' or ')'");
        }
        next();
        if (!path || !offset) fail(at, "BLOBFILE needs a path and an offset");
        return Value::makeBlob(type.tensor, *path, *offset);
    }

    // Accepts only a one-element tensor of an integer type and returns its value widened to 64
    // bits. The element's bytes are copied into a zeroed value, so on a little-endian host an
    // int32 offset of 64 (bytes 40 00 00 00) reads back as 64.
    std::uint64_t integerOf(const Value& value, const Token& at) {
        if (value.kind != Value::Kind::tensor || !value.type.isTensor() || value.type.tensor.elementCount() != 1 ||
            !isInteger(value.type.tensor.dataType))
            fail(at, "expected an integer literal");
        std::uint64_t result = 0;
        std::memcpy(&result, value.bytes.data(), std::min<std::size_t>(value.bytes.size(), 8));
        if (isSignedInteger(value.type.tensor.dataType) && byteSize(value.type.tensor.dataType) < 8) {
            // sign-extend narrow signed integers (negative offsets are rejected later)
            const unsigned bits = bitWidth(value.type.tensor.dataType);
            // Example: the int8 value -2 is the byte 0xFE. Bit 7 is set, so every higher bit is
            // filled and the result is 2^64 - 2, the unsigned form of -2.
            if (result & (1ull << (bits - 1))) result |= ~0ull << bits;
        }
        return result;
    }

    // Appends every scalar of a bracketed list, nested or not, to one flat vector. "[]" adds
    // nothing, a trailing comma is accepted, and each nesting level takes a DepthGuard.
    void collectList(std::vector<Scalar>& scalars) {
        DepthGuard guard(*this);
        expectPunct('[');
        while (!isPunct(']')) {
            if (isPunct('['))
                collectList(scalars);
            else
                scalars.push_back(parseScalar());
            if (isPunct(','))
                next();
            else if (!isPunct(']'))
                fail(peek(), "expected ',' or ']' in a list");
        }
        next();
    }

    Scalar parseScalar() {
        // Accepts integer, floating and string tokens, true/false, and the infinity and NaN words
        // listed below; signed forms such as "-inf" already arrive as floating tokens.
        const Token& t = next();
        switch (t.kind) {
            case TokenKind::integer:
                return {Scalar::Kind::integer, t};
            case TokenKind::floating:
                return {Scalar::Kind::floating, t};
            case TokenKind::string:
                return {Scalar::Kind::string, t};
            case TokenKind::identifier:
                if (t.text() == "true" || t.text() == "false") return {Scalar::Kind::boolean, t};
                if (t.text() == "inf" || t.text() == "nan" || t.text() == "infinity" || t.text() == "INF" ||
                    t.text() == "NAN" || t.text() == "NaN" || t.text() == "Inf")
                    return {Scalar::Kind::floating, t};
                break;
            default:
                break;
        }
        fail(t, "expected a value");
    }

    // Booleans give 1.0 or 0.0, and strings fail. strtod must consume the whole token: "1.5x"
    // fails, "0x1.8p3" gives 12, "inf" and "nan" give their special values, and an overflowing
    // "1e999" is consumed fully and becomes infinity.
    double floatingOf(const Scalar& s) {
        if (s.kind == Scalar::Kind::boolean) return s.token.text() == "true" ? 1.0 : 0.0;
        if (s.kind == Scalar::Kind::string) fail(s.token, "expected a number");
        std::string text(s.token.text());
        if (!text.empty() && text[0] == '+') text.erase(0, 1);
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size()) fail(s.token, "invalid number");
        return value;
    }

    // Integers keep 64-bit precision; floats given for an integer type must be integral.
    template <typename T>
    T integerElement(const Scalar& s) {
        // Booleans give 1 or 0. Integer tokens are read as a sign plus a 64-bit magnitude in base
        // 10 or 16 and then range-checked for T; other numbers go through floatingOf and must be
        // finite and whole.
        if (s.kind == Scalar::Kind::boolean) return static_cast<T>(s.token.text() == "true" ? 1 : 0);
        if (s.kind == Scalar::Kind::integer) {
            std::string_view text = s.token.text();
            bool negative = false;
            if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
                negative = text[0] == '-';
                text.remove_prefix(1);
            }
            int base = 10;
            // Base 16 needs digits after "0x". A bare "0x" stays base 10, where from_chars stops
            // at the 'x' and the token fails.
            if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
                base = 16;
                text.remove_prefix(2);
            }
            std::uint64_t magnitude = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
            // Also rejects magnitudes above 2^64 - 1, which from_chars reports as out of range.
            if (ec != std::errc() || end != text.data() + text.size()) fail(s.token, "integer out of range");
            if constexpr (std::is_unsigned_v<T>) {
                // A negative zero, "-0", is accepted as 0.
                if (negative && magnitude != 0) fail(s.token, "negative value for an unsigned type");
                if (magnitude > std::numeric_limits<T>::max()) fail(s.token, "integer out of range");
                return static_cast<T>(magnitude);
            } else {
                // A negative value may reach one past the positive maximum. Example for int8:
                // "-128" has magnitude 128, equal to the limit 127 + 1, and 0 - 128 taken modulo
                // 2^64 converts back to -128; "128" exceeds the positive limit 127 and fails.
                const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1
                                                     : static_cast<std::uint64_t>(std::numeric_limits<T>::max());
                if (magnitude > limit) fail(s.token, "integer out of range");
                if (negative) return static_cast<T>(0 - magnitude);
                return static_cast<T>(magnitude);
            }
        }
        const double value = floatingOf(s);
        // For example, "3.0" gives 3 for an integer type, while "3.5", "inf" and "nan" fail.
        if (!std::isfinite(value) || std::trunc(value) != value) fail(s.token, "expected an integer");
        if (value < static_cast<double>(std::numeric_limits<T>::min()) ||
            value > static_cast<double>(std::numeric_limits<T>::max()))
            fail(s.token, "integer out of range");
        return static_cast<T>(value);
    }

    // Checks the element count against the static shape, then encodes the scalars by element type.
    // Strings are decoded into value.strings, booleans take one byte of 0 or 1 each, sub-byte
    // types are packed into bits, and every other type is written as consecutive elements in host
    // byte order.
    Value makeTensor(const ValueType& type, const std::vector<Scalar>& scalars) {
        // Errors point at the first scalar, or at the current token when the literal is empty.
        const Token& at = scalars.empty() ? peek() : scalars.front().token;
        const TensorType& tensor = type.tensor;
        if (!tensor.hasStaticShape()) fail(at, "a literal tensor needs a static shape");
        std::int64_t count = 1;
        for (auto d : tensor.shape) {
            // Guards the running product against int64 overflow. A zero dimension makes the count
            // 0, which then requires an empty literal; a shape of [2, 3] needs six values.
            if (d != 0 && count > std::numeric_limits<std::int64_t>::max() / d) fail(at, "literal tensor too large");
            count *= d;
        }
        if (static_cast<std::int64_t>(scalars.size()) != count)
            fail(at,
                 "the literal has " + std::to_string(scalars.size()) + " values but its type " + std::to_string(count));
        Value value;
        value.type = type;
        const DataType dt = tensor.dataType;
        if (dt == DataType::string) {
            for (const auto& s : scalars) {
                if (s.kind != Scalar::Kind::string) fail(s.token, "expected a string");
                value.strings.push_back(decodeString(s.token.text()));
            }
            return value;
        }
        if (dt == DataType::boolean) {
            for (const auto& s : scalars) {
                // Numeric scalars also work for bool: any nonzero value, such as 2 or 0.5, stores
                // 1.
                if (s.kind == Scalar::Kind::boolean)
                    value.bytes.push_back(s.token.text() == "true");
                else if (s.kind == Scalar::Kind::string)
                    fail(s.token, "expected a bool");
                else
                    value.bytes.push_back(floatingOf(s) != 0.0);
            }
            return value;
        }
        if (isSubByte(dt)) {
            const unsigned bits = bitWidth(dt);
            // Example: three uint4 values need 12 bits, so two bytes. Element i fills bits from
            // i*bits upward, low bit first within each byte, so uint4 values 1 and 2 give the
            // first byte 0x21.
            value.bytes.assign((scalars.size() * bits + 7) / 8, 0);
            std::size_t bit = 0;
            for (const auto& s : scalars) {
                std::uint64_t raw;
                if (dt == DataType::int4) {
                    const auto v = integerElement<std::int64_t>(s);
                    if (v < -8 || v > 7) fail(s.token, "value out of range for int4");
                    // int4 values from -8 to 7 are stored as the low four bits of their two's
                    // complement, so -1 becomes 0xF.
                    raw = static_cast<std::uint64_t>(v) & 0xF;
                } else {
                    raw = integerElement<std::uint64_t>(s);
                    // Unsigned sub-byte values must fit the width, e.g. 0 to 3 for a 2-bit type.
                    if (raw >= (1ull << bits)) fail(s.token, "value out of range for " + std::string(dataTypeName(dt)));
                }
                for (unsigned b = 0; b < bits; ++b, ++bit)
                    if (raw & (1ull << b)) value.bytes[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
            }
            return value;
        }
        const std::size_t size = byteSize(dt);
        if (size == 0) fail(at, "no literal form for " + std::string(dataTypeName(dt)));
        value.bytes.resize(scalars.size() * size);
        std::uint8_t* out = value.bytes.data();
        // Copies an element's native bytes and advances. The resize above provides exactly scalars
        // × size bytes for these writes.
        auto put = [&](auto element) {
            std::memcpy(out, &element, sizeof element);
            out += sizeof element;
        };
        for (const auto& s : scalars) {
            switch (dt) {
                case DataType::fp16:
                    put(floatToHalf(static_cast<float>(floatingOf(s))));
                    break;
                case DataType::bf16: {
                    const float f = static_cast<float>(floatingOf(s));
                    std::uint32_t bits32;
                    std::memcpy(&bits32, &f, 4);
                    // Rounds the float's bits to the nearest bfloat16, ties to even, by adding
                    // 0x7FFF plus the lowest kept bit before dropping the low 16 bits. Example:
                    // 0x3F808000 lies exactly halfway and its kept low bit is 0, so it rounds down
                    // to 0x3F80.
                    put(static_cast<std::uint16_t>((bits32 + 0x7FFF + ((bits32 >> 16) & 1)) >> 16));
                    break;
                }
                case DataType::fp32:
                    put(static_cast<float>(floatingOf(s)));
                    break;
                case DataType::fp64:
                    put(floatingOf(s));
                    break;
                case DataType::int8:
                    put(integerElement<std::int8_t>(s));
                    break;
                case DataType::int16:
                    put(integerElement<std::int16_t>(s));
                    break;
                case DataType::int32:
                    put(integerElement<std::int32_t>(s));
                    break;
                case DataType::int64:
                    put(integerElement<std::int64_t>(s));
                    break;
                case DataType::uint8:
                    put(integerElement<std::uint8_t>(s));
                    break;
                case DataType::uint16:
                    put(integerElement<std::uint16_t>(s));
                    break;
                case DataType::uint32:
                    put(integerElement<std::uint32_t>(s));
                    break;
                case DataType::uint64:
                    put(integerElement<std::uint64_t>(s));
                    break;
                case DataType::fp8e4m3fn:
                case DataType::fp8e5m2:
                    put(integerElement<std::uint8_t>(s));
                    // fp8 elements are written as their raw encoding: the literal gives the byte
                    // value from 0 to 255, not a number to round.
                    break;  // raw encodings
                default:
                    fail(s.token, "no literal form for " + std::string(dataTypeName(dt)));
            }
        }
        return value;
    }

    // A dictionary body: { {k, v}, ... }
    Value parseDictionaryBody(const ValueType& type) {
        // Reads { {key, value}, ... } with a trailing comma allowed. Keys and values are full
        // literals or bare bodies of the dictionary's key and value types, and repeated keys are
        // all kept, in order.
        Value value;
        value.kind = Value::Kind::dictionary;
        value.type = type;
        expectPunct('{');
        while (!isPunct('}')) {
            expectPunct('{');
            Value key = parseElement(type.elements[0]);
            expectPunct(',');
            Value item = parseElement(type.elements[1]);
            expectPunct('}');
            value.entries.emplace_back(std::move(key), std::move(item));
            if (isPunct(','))
                next();
            else if (!isPunct('}'))
                fail(peek(), "expected ',' or '}' in a dictionary");
        }
        next();
        return value;
    }

    // Tuple and list bodies: elements separated by commas; each may be a full literal, a bare body, or
    // a parenthesised body.
    Value parseSequenceBody(const ValueType& type) {
        // Reads elements up to the ')' that closes the literal. Each element is a full literal, a
        // parenthesised body or a bare body of its element type, e.g. tuple<int32, fp32>(int32(1),
        // (2.5)) or list<fp32>(1.0, 2.0). Tuples take element types by position, and every list
        // element uses elements[0].
        Value value;
        value.kind = type.kind == ValueType::Kind::tuple ? Value::Kind::tuple : Value::Kind::list;
        value.type = type;
        std::size_t index = 0;
        while (!isPunct(')')) {
            const ValueType* elementType = nullptr;
            if (type.kind == ValueType::Kind::tuple) {
                // Too many elements fail here; too few fail after the loop.
                if (index >= type.elements.size()) fail(peek(), "too many tuple elements");
                elementType = &type.elements[index];
            } else {
                elementType = &type.elements[0];
            }
            if (isPunct('(')) {
                next();
                value.elements.push_back(parseBody(*elementType));
                expectPunct(')');
            } else {
                value.elements.push_back(parseElement(*elementType));
            }
            ++index;
            if (isPunct(','))
                next();
            else if (!isPunct(')'))
                fail(peek(), "expected ',' or ')'");
        }
        if (type.kind == ValueType::Kind::tuple && index != type.elements.size())
            fail(peek(), "the tuple has " + std::to_string(index) + " elements but its type " +
                             std::to_string(type.elements.size()));
        return value;
    }

    Value parseElement(const ValueType& type) {
        // A full literal when one starts here; otherwise a bare body read by the expected type.
        if (startsLiteral()) return parseLiteral();
        return parseBody(type);
    }

    Tokens tokens_;
    std::string_view text_;
    Locator locator_;
    const std::string& fileName_;
    // Index of the current token; it never passes the final end token.
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

std::string decodeString(std::string_view quoted) {
    std::string out;
    out.reserve(quoted.size());
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        // A backslash just before the closing quote is copied as itself, because no character
        // remains for it to escape.
        if (c != '\\' || i + 2 >= quoted.size()) {
            out += c;
            continue;
        }
        c = quoted[++i];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '0':
                out += '\0';
                break;
            case 'u': {
                unsigned code = 0;
                std::size_t digits = 0;
                // Reads up to four hex digits but never the closing quote; a shorter run ends at
                // the first non-hex character.
                while (digits < 4 && i + 1 + 1 < quoted.size()) {
                    const char h = quoted[i + 1];
                    unsigned v;
                    if (h >= '0' && h <= '9')
                        v = static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f')
                        v = static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F')
                        v = static_cast<unsigned>(h - 'A' + 10);
                    else
                        break;
                    code = code * 16 + v;
                    ++i;
                    ++digits;
                }
                if (digits == 0) {
                    out += 'u';
                } else if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xC0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                }
                break;
            }
            default:
                out += c;
                break;  // \" \\ and anything else: the character itself
        }
    }
    return out;
}

// The whole text is tokenized before parsing starts. Tokens and error places point into text, so
// it must stay alive until parsing returns.
Program parseProgram(std::string_view text, const std::string& fileName) {
    Lexer lexer(text, fileName);
    Parser parser(lexer.tokenize(), text, fileName);
    return parser.parseProgram();
}

}  // namespace coreml::mil
