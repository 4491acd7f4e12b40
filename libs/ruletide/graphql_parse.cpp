// A recursive-descent parser of GraphQL executable documents. Nesting is
// bounded, so a hostile document can neither exhaust the stack nor the time.
#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/text.hpp"
#include "ruletide/graphql.hpp"

namespace ruletide::graphql {

namespace {

// Thrown only through Lexer::fail and turned into a return value only by parse_document, so the
// parsing methods need no error results of their own. The message already holds the place.
struct parse_error {
  std::string message;
};

// Keywords have no kind of their own: "query", "on" or "null" arrive as Name, and the parser tells
// them apart by text where the grammar gives them a meaning.
enum class Tok { End, Punct, Name, Int, Float, String };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // punctuator, name, number digits or string value
  // Both count from 1, and columns count bytes, not characters: a two-byte UTF-8 letter moves the
  // next token two columns on.
  size_t line = 1, column = 1;
};

// Cuts the source into tokens on demand, one per next() call, in a single forward pass. Between
// calls pos_ stands just past the last token; blanks and comments are skipped at the start of the
// next call, not at the end of this one.
class Lexer {
 public:
  Lexer(std::string_view src, const Budget& budget) : src_(src), budget_(budget) {
    if (src_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  Token next() {
    // The clock is consulted once per 1024 tokens to keep the check cheap; a document with fewer
    // tokens is never timed here.
    if (++count_ % 1024 == 0) budget_.check();
    skip_ignored();
    Token t;
    // The place is taken after the blanks and before the token is read, so errors found inside a
    // long string or number point to its start.
    t.line = line_;
    t.column = pos_ - line_start_ + 1;
    if (pos_ >= src_.size()) return t;
    char c = src_[pos_];
    if (c == '.') {
      // substr stops at the end of the source, so a "." or ".." as the last bytes compares unequal
      // instead of reading past it.
      if (src_.substr(pos_, 3) != "...") fail(t, "expected \"...\"");
      pos_ += 3;
      t.kind = Tok::Punct;
      t.text = "...";
      return t;
    }
    if (std::string_view("!$&()[]{}:=@|").find(c) != std::string_view::npos) {
      ++pos_;
      t.kind = Tok::Punct;
      t.text = std::string(1, c);
      return t;
    }
    if (name_start(c)) {
      size_t start = pos_;
      while (pos_ < src_.size() && name_char(src_[pos_])) ++pos_;
      t.kind = Tok::Name;
      t.text = std::string(src_.substr(start, pos_ - start));
      return t;
    }
    if (c == '-' || digit(c)) return number(t);
    if (c == '"') return string(t);
    fail(t, fmt::format("unexpected character {}", printable(c)));
  }

  // Public because the parser reports its own errors through it, passing its current token as the
  // place. Being noreturn, it lets callers end a branch without a return.
  [[noreturn]] void fail(const Token& at, std::string what) const {
    throw parse_error{fmt::format("line {}, column {}: {}", at.line, at.column, what)};
  }

 private:
  static bool name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool name_char(char c) { return name_start(c) || digit(c); }
  static std::string printable(char c) {
    // char may be signed, so without the cast a byte such as 0xff would compare as negative and
    // print wrongly. It comes out as 0xff, while a percent sign comes out quoted.
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f ? fmt::format("\"{}\"", c) : fmt::format("0x{:02x}", u);
  }

  // Must be called after the line break has been consumed, since pos_ becomes the start of the new
  // line from which columns are counted.
  void newline() {
    ++line_;
    line_start_ = pos_;
  }

  void skip_ignored() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      // Commas are skipped like blanks, so "[1, 2]" and "[1 2]" give the same tokens, and the
      // parser never looks for separators.
      if (c == ' ' || c == '\t' || c == ',') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        newline();
      } else if (c == '\r') {
        ++pos_;
        // A CR LF pair is one line break; counting both bytes would put every later error a line
        // too far down.
        if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
        newline();
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  // Only checks the shape and keeps the digits as text, so no number is too large here. "-0.5e+3"
  // passes the sign, the single zero, the fraction and the exponent in turn and ends as a Float;
  // "12" stays an Int.
  Token number(Token t) {
    size_t start = pos_;
    if (src_[pos_] == '-') ++pos_;
    if (pos_ >= src_.size() || !digit(src_[pos_])) fail(t, "expected a digit after \"-\"");
    // A zero may stand alone or before "." or an exponent: "0", "-0" and "0.5" pass, "01" fails.
    if (src_[pos_] == '0' && pos_ + 1 < src_.size() && digit(src_[pos_ + 1])) fail(t, "number with a leading zero");
    while (pos_ < src_.size() && digit(src_[pos_])) ++pos_;
    t.kind = Tok::Int;
    if (pos_ < src_.size() && src_[pos_] == '.') {
      ++pos_;
      if (pos_ >= src_.size() || !digit(src_[pos_])) fail(t, "expected a digit after \".\"");
      while (pos_ < src_.size() && digit(src_[pos_])) ++pos_;
      t.kind = Tok::Float;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (pos_ >= src_.size() || !digit(src_[pos_])) fail(t, "expected a digit in the exponent");
      while (pos_ < src_.size() && digit(src_[pos_])) ++pos_;
      t.kind = Tok::Float;
    }
    // Without this check "12ab" would split into the number 12 and the name ab, and "1.2.3" would
    // be reported as a stray dot rather than as a bad number.
    if (pos_ < src_.size() && (name_start(src_[pos_]) || src_[pos_] == '.')) fail(t, "invalid number");
    t.text = std::string(src_.substr(start, pos_ - start));
    return t;
  }

  uint32_t hex4(const Token& t) {
    // pos_ never exceeds the source size, so the subtraction cannot wrap around.
    if (src_.size() - pos_ < 4) fail(t, "unfinished \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = src_[pos_++];
      int d = base::hex_digit(c);
      if (d < 0) fail(t, "bad \\u escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }

  Token string(Token t) {
    t.kind = Tok::String;
    // An empty string "" has no third quote, so it goes on to the loop below, which returns at
    // once on the closing quote.
    if (src_.substr(pos_, 3) == "\"\"\"") return block_string(t);
    ++pos_;
    for (;;) {
      // A plain string may not span lines, so a missing quote is noticed at the end of its line
      // instead of swallowing the rest of the document.
      if (pos_ >= src_.size() || src_[pos_] == '\n' || src_[pos_] == '\r') fail(t, "unterminated string");
      char c = src_[pos_++];
      if (c == '"') return t;
      if (c != '\\') {
        t.text += c;
        continue;
      }
      if (pos_ >= src_.size()) fail(t, "unterminated string");
      char e = src_[pos_++];
      switch (e) {
        case '"': t.text += '"'; break;
        case '\\': t.text += '\\'; break;
        case '/': t.text += '/'; break;
        case 'b': t.text += '\b'; break;
        case 'f': t.text += '\f'; break;
        case 'n': t.text += '\n'; break;
        case 'r': t.text += '\r'; break;
        case 't': t.text += '\t'; break;
        case 'u': {
          uint32_t cp = hex4(t);
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (src_.substr(pos_, 2) != "\\u") fail(t, "unpaired surrogate in \\u escape");
            pos_ += 2;
            uint32_t lo = hex4(t);
            if (lo < 0xDC00 || lo >= 0xE000) fail(t, "unpaired surrogate in \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            fail(t, "unpaired surrogate in \\u escape");
          }
          base::append_utf8(cp, t.text);
          break;
        }
        default: fail(t, fmt::format("bad escape \\{}", printable(e)));
      }
    }
  }

  // A block string's value: common indentation and blank first and last lines
  // removed.
  Token block_string(Token t) {
    pos_ += 3;
    std::string raw;
    for (;;) {
      if (pos_ >= src_.size()) fail(t, "unterminated block string");
      if (src_.substr(pos_, 3) == "\"\"\"") {
        pos_ += 3;
        break;
      }
      // The one escape a block string knows: a backslash before three quotes yields the quotes.
      // Other backslashes are copied as they are.
      if (src_.substr(pos_, 4) == "\\\"\"\"") {
        raw += "\"\"\"";
        pos_ += 4;
        continue;
      }
      char c = src_[pos_++];
      // A CR directly before an LF is dropped and the LF does the counting, so raw holds only "\n"
      // breaks and each break advances the line number once.
      if (c == '\n' || (c == '\r' && !(pos_ < src_.size() && src_[pos_] == '\n'))) {
        raw += '\n';
        newline();
      } else if (c != '\r') {
        raw += c;
      }
    }
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
      size_t nl = raw.find('\n', start);
      lines.push_back(raw.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // Gives npos for a line that is empty or all blanks, which keeps such lines from pulling the
    // common indentation down.
    auto indent_of = [](const std::string& l) { return l.find_first_not_of(" \t"); };
    size_t common = std::string::npos;
    // Starts at the second line, because the first one follows the opening quotes and keeps its
    // own indentation. With the lines "", "    a" and "      b" the common indentation is 4 and
    // the value becomes "a", a line break, "  b".
    for (size_t i = 1; i < lines.size(); ++i)
      if (size_t ind = indent_of(lines[i]); ind != std::string::npos) common = std::min(common, ind);
    if (common != std::string::npos)
      for (size_t i = 1; i < lines.size(); ++i) lines[i].erase(0, std::min(common, lines[i].size()));
    while (!lines.empty() && indent_of(lines.front()) == std::string::npos) lines.erase(lines.begin());
    while (!lines.empty() && indent_of(lines.back()) == std::string::npos) lines.pop_back();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) t.text += '\n';
      t.text += lines[i];
    }
    return t;
  }

  // A view, so the source text must outlive the lexer. Tokens hold their own copies and do not
  // depend on it.
  std::string_view src_;
  const Budget& budget_;
  size_t pos_ = 0;
  size_t line_ = 1, line_start_ = 0;
  size_t count_ = 0;
};

// Recursive descent with one token of lookahead. Each grammar method is entered with tok_ on its
// first token and returns with tok_ on the first token after it; a new method has to keep to this,
// or its caller misreads what follows.
class Parser {
 public:
  // Reads the first token at once, so constructing a parser can already throw parse_error.
  Parser(std::string_view src, const Budget& budget) : lex_(src, budget) { tok_ = lex_.next(); }

  Document document() {
    Document doc;
    if (tok_.kind == Tok::End) fail("the document has no definitions");
    while (tok_.kind != Tok::End) {
      if (is_punct("{")) {
        // A bare selection set is a query without a name, which are the defaults of Operation. It
        // may stand beside other operations; nothing here limits their number or compares names.
        Operation op;
        op.selections = selection_set(1);
        doc.operations.push_back(std::move(op));
      } else if (tok_.kind == Tok::Name && (tok_.text == "query" || tok_.text == "mutation" || tok_.text == "subscription")) {
        doc.operations.push_back(operation());
      } else if (tok_.kind == Tok::Name && tok_.text == "fragment") {
        doc.fragments.push_back(fragment());
      } else {
        fail("expected an operation or a fragment definition, found " + describe());
      }
    }
    return doc;
  }

 private:
  // Reports the place of the current token, so it has to be called before advancing past the one
  // at fault.
  [[noreturn]] void fail(std::string what) const { lex_.fail(tok_, std::move(what)); }

  std::string describe() const {
    switch (tok_.kind) {
      case Tok::End: return "the end of the document";
      case Tok::Punct: return "\"" + tok_.text + "\"";
      case Tok::Name: return "name \"" + tok_.text + "\"";
      case Tok::Int:
      case Tok::Float: return "number " + tok_.text;
      case Tok::String: return "a string";
    }
    return "?";
  }

  bool is_punct(std::string_view p) const { return tok_.kind == Tok::Punct && tok_.text == p; }
  void advance() { tok_ = lex_.next(); }

  void expect(std::string_view p) {
    if (!is_punct(p)) fail(fmt::format("expected \"{}\", found {}", p, describe()));
    advance();
  }

  std::string name() {
    if (tok_.kind != Tok::Name) fail("expected a name, found " + describe());
    // The move empties the current token's text, which is harmless only because advance() replaces
    // the token right after.
    std::string n = std::move(tok_.text);
    advance();
    return n;
  }

  Operation operation() {
    Operation op;
    std::string kind = name();
    // The last branch needs no test: document() calls this method only on one of the three
    // keywords.
    op.type = kind == "query" ? Operation::Type::Query
              : kind == "mutation" ? Operation::Type::Mutation
                                   : Operation::Type::Subscription;
    if (tok_.kind == Tok::Name) op.name = name();
    if (is_punct("(")) variable_definitions();
    directives();
    op.selections = selection_set(1);
    return op;
  }

  Fragment fragment() {
    advance();  // "fragment"
    Fragment f;
    // Without this check "fragment on on User" would be accepted as a fragment named "on", which
    // no spread could reach, since "... on" starts an inline fragment.
    if (tok_.kind == Tok::Name && tok_.text == "on") fail("a fragment may not be named \"on\"");
    f.name = name();
    if (!(tok_.kind == Tok::Name && tok_.text == "on")) fail("expected \"on\", found " + describe());
    advance();
    f.type_condition = name();
    directives();
    f.selections = selection_set(1);
    return f;
  }

  // Checks the syntax and drops the result: neither the declared types nor the default values get
  // into the Document. At least one definition is needed, so "()" fails.
  void variable_definitions() {
    expect("(");
    do {
      expect("$");
      name();
      expect(":");
      type_ref(1);
      if (is_punct("=")) {
        advance();
        value(1);
      }
      directives();
    } while (!is_punct(")"));
    advance();
  }

  // Each "[" goes one level deeper: in "[[Int!]]!" the name is read at depth 3. The name itself
  // takes a level, so 49 brackets around it are the most that pass.
  void type_ref(int depth) {
    if (depth > max_value_depth) fail(fmt::format("type nested more than {} deep", max_value_depth));
    if (is_punct("[")) {
      advance();
      type_ref(depth + 1);
      expect("]");
    } else {
      name();
    }
    if (is_punct("!")) advance();
  }

  // Directives are read and thrown away, so a field marked with @skip or @include is kept in the
  // Document like any other.
  void directives() {
    while (is_punct("@")) {
      advance();
      name();
      if (is_punct("(")) arguments();
    }
  }

  std::vector<std::pair<std::string, Value>> arguments() {
    std::vector<std::pair<std::string, Value>> args;
    expect("(");
    do {
      std::string n = name();
      expect(":");
      args.emplace_back(std::move(n), value(1));
    } while (!is_punct(")"));
    advance();
    return args;
  }

  Value value(int depth) {
    if (depth > max_value_depth) fail(fmt::format("value nested more than {} deep", max_value_depth));
    Value v;
    switch (tok_.kind) {
      case Tok::Punct:
        if (is_punct("$")) {
          advance();
          v.kind = Value::Kind::Variable;
          v.text = name();
          return v;
        }
        if (is_punct("[")) {
          advance();
          // Input that ends inside the list cannot loop forever: value() fails on the End token.
          // The object loop below ends the same way, through name().
          v.kind = Value::Kind::List;
          while (!is_punct("]")) v.items.push_back(value(depth + 1));
          advance();
          return v;
        }
        if (is_punct("{")) {
          advance();
          v.kind = Value::Kind::Object;
          while (!is_punct("}")) {
            std::string n = name();
            expect(":");
            v.fields.emplace_back(std::move(n), value(depth + 1));
          }
          advance();
          return v;
        }
        break;
      case Tok::Int: v.kind = Value::Kind::Int; break;
      case Tok::Float: v.kind = Value::Kind::Float; break;
      case Tok::String: v.kind = Value::Kind::String; break;
      case Tok::Name:
        // The text is kept for these kinds too; it is what tells true from false in a Boolean.
        v.kind = tok_.text == "true" || tok_.text == "false" ? Value::Kind::Boolean
                 : tok_.text == "null"                         ? Value::Kind::Null
                                                               : Value::Kind::Enum;
        break;
      case Tok::End: break;
    }
    // Catches what the switch let through: the end of the document and punctuators that start no
    // value, such as ")" in "a(x: )".
    if (tok_.kind == Tok::End || tok_.kind == Tok::Punct) fail("expected a value, found " + describe());
    v.text = std::move(tok_.text);
    advance();
    return v;
  }

  // The operation's or fragment's own set is depth 1. The loop body runs before the first test for
  // "}", so "{ }" fails for want of a name, and a set that was written is never empty.
  SelectionSet selection_set(int depth) {
    if (depth > max_selection_depth) fail(fmt::format("selection sets nested more than {} deep", max_selection_depth));
    expect("{");
    SelectionSet set;
    do {
      set.push_back(selection(depth));
    } while (!is_punct("}"));
    advance();
    return set;
  }

  Selection selection(int depth) {
    Selection s;
    if (is_punct("...")) {
      advance();
      // After "..." a name other than "on" is a spread. "on", a directive or "{" means an inline
      // fragment, whose type condition stays unset unless "on" is there.
      if (tok_.kind == Tok::Name && tok_.text != "on") {
        s.kind = Selection::Kind::FragmentSpread;
        s.name = name();
        directives();
        return s;
      }
      s.kind = Selection::Kind::InlineFragment;
      if (tok_.kind == Tok::Name) {  // "on"
        advance();
        s.type_condition = name();
      }
      directives();
      s.selections = selection_set(depth + 1);
      return s;
    }
    s.kind = Selection::Kind::Field;
    s.name = name();
    // Only the field's real name is kept: "a: repository" is stored as "repository".
    if (is_punct(":")) {  // what came first was the alias
      advance();
      s.name = name();
    }
    if (is_punct("(")) s.arguments = arguments();
    directives();
    if (is_punct("{")) s.selections = selection_set(depth + 1);
    return s;
  }

  Lexer lex_;
  Token tok_;
};

}  // namespace

// The result owns all its strings, so text may go away after the call. Only parse_error becomes a
// message; what the budget check throws passes through to the caller.
std::variant<Document, std::string> parse_document(std::string_view text, const Budget& budget) {
  try {
    Parser p(text, budget);
    return p.document();
  } catch (const parse_error& e) {
    return e.message;
  }
}

}  // namespace ruletide::graphql
