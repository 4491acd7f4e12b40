/*
 * Turns policy text into a PolicySet in two passes. The lexer splits the whole text into
 * position-stamped tokens, then a recursive-descent parser walks that list with one method per
 * precedence level and builds shared expression nodes. String bodies stay raw in the tokens and
 * are unescaped when the parser knows whether it is reading a plain string or a `like` pattern.
 * Errors are thrown as CedarError, mostly through Lexer::fail, which adds the line and column of a
 * token. Nothing is evaluated or checked against a schema here.
 */
#include "ruletide/cedar/parser.hpp"

#include <cstdint>
#include <set>

#include "base/decimal.hpp"
#include "base/text.hpp"

namespace ruletide {

// Walks the bytes one sequence at a time, with utf8_next giving the code point and the number of
// bytes to skip. Empty input gives an empty result.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound on the length.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto next = base::utf8_next(s, i);
    if (!next) throw CedarError("invalid UTF-8 in policy text");
    out += next->first;
    i += next->second;
  }
  return out;
}

namespace {

// Keywords come out as Ident and are told apart by the parser, which is why words such as `in` or
// `permit` can also serve as attribute names.
enum class Tok { End, Ident, Int, Str, Punct };

// The default kind is End, so a token that run() leaves untouched at the end of the text is
// already the terminator.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier, punctuation, digits, or the raw string body
  std::size_t line = 1, column = 1;
};

// Scans the text once from left to right. The position fields change through advance() alone, so
// that line and column stay in step with the byte offset.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Returns the tokens with one End token last. The parser's peek() and next() rely on that
  // terminator, as they have no other bounds check.
  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      skip_space();
      Token t;
      // The position is taken before anything is consumed, so an error about an unterminated
      // string points at its opening quote.
      t.line = line_;
      t.column = col_;
      if (pos_ >= src_.size()) {
        out.push_back(t);
        return out;
      }
      char c = src_[pos_];
      if (is_ident_start(c)) {
        std::size_t b = pos_;
        while (pos_ < src_.size() && is_ident_char(src_[pos_])) advance();
        t.kind = Tok::Ident;
        t.text = std::string(src_.substr(b, pos_ - b));
      } else if (c >= '0' && c <= '9') {
        std::size_t b = pos_;
        while (pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '9') advance();
        t.kind = Tok::Int;
        t.text = std::string(src_.substr(b, pos_ - b));
      } else if (c == '"') {
        advance();
        std::size_t b = pos_;
        for (;;) {
          if (pos_ >= src_.size()) fail(t, "unterminated string literal");
          char d = src_[pos_];
          if (d == '"') break;
          // A backslash takes the following character along with it, so `\"` does not end the
          // literal. Whether the escape is valid is decided later, in unescape().
          if (d == '\\') {
            advance();
            if (pos_ >= src_.size()) fail(t, "unterminated string literal");
          }
          advance();
        }
        t.kind = Tok::Str;
        t.text = std::string(src_.substr(b, pos_ - b));
        advance();
      } else {
        static const char* two_char_tokens[] = {"::", "==", "!=", "<=", ">=", "&&", "||"};
        t.kind = Tok::Punct;
        // Two-character tokens are tried first, so `<=` is one token and not `<` followed by `=`.
        // A lone `&` or `|` matches neither list and is refused.
        for (const char* p : two_char_tokens) {
          if (src_.substr(pos_, 2) == p) t.text = p;
        }
        if (t.text.empty()) {
          // A few characters are let through so that the parser can give a better message: `?`
          // leads to the one about templates and a single `=` to the hint about `==`.
          static const std::string_view one_char_tokens = "()[]{},;.:@?<>!+-*=";
          if (one_char_tokens.find(c) == std::string_view::npos) {
            fail(t, std::string("unexpected character `") + c + "`");
          }
          t.text = std::string(1, c);
        }
        for (std::size_t k = 0; k < t.text.size(); ++k) advance();
      }
      out.push_back(std::move(t));
    }
  }

  // Static and public because unescape() and Parser report their own errors through it.
  [[noreturn]] static void fail(const Token& at, const std::string& what) {
    throw CedarError(what + " at line " + std::to_string(at.line) + ", column " +
                     std::to_string(at.column));
  }

 private:
  static bool is_ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

  // Moves one byte forward. Callers check first that pos_ is inside the text.
  void advance() {
    if (src_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else if (!base::utf8_continuation(src_[pos_])) {
      // Continuation bytes do not count, so a column is a number of code points: after `"é` the
      // column has grown by 2, though 3 bytes were read.
      ++col_;
    }
    ++pos_;
  }

  // Skips blanks and `//` comments. The newline that ends a comment is left for the next round of
  // the loop, where advance() counts the line.
  void skip_space() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        advance();
      } else if (src_.substr(pos_, 2) == "//") {
        while (pos_ < src_.size() && src_[pos_] != '\n') advance();
      } else {
        break;
      }
    }
  }

  // A view, so the text must outlive the lexer. Tokens copy what they need and do not depend on
  // it.
  std::string_view src_;
  std::size_t pos_ = 0, line_ = 1, col_ = 1;
};

// Lets primary() report a misplaced keyword as a missing expression instead of an unexpected
// identifier.
bool is_reserved(const std::string& s) {
  static const std::set<std::string> reserved = {"true", "false", "if",   "then",    "else",
                                                  "in",   "is",    "like", "has",     "__cedar"};
  return reserved.count(s) != 0;
}

// Unescapes a string body; in a pattern `\*` is a literal star and a bare
// `*` the wildcard.
void unescape(const Token& at, const std::string& raw, bool pattern, std::string* text,
              std::vector<PatternElem>* elems) {
  // Works on code points, so that a non-ASCII character becomes one pattern element and not one
  // per byte.
  std::u32string cps = decode_utf8(raw);
  // Either output may be null: plain strings ask for text, `like` patterns for elements. In a
  // pattern, `a\**` gives a literal `a`, a literal `*` and then a wildcard.
  auto emit = [&](char32_t c, bool wild) {
    if (text) base::append_utf8(c, *text);
    if (elems) elems->push_back(PatternElem{wild, c});
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == '*' && pattern) {
      emit(c, true);
      continue;
    }
    if (c != '\\') {
      emit(c, false);
      continue;
    }
    if (++i >= cps.size()) Lexer::fail(at, "invalid escape in string literal");
    char32_t e = cps[i];
    switch (e) {
      case 'n': emit('\n', false); break;
      case 'r': emit('\r', false); break;
      case 't': emit('\t', false); break;
      case '0': emit(0, false); break;
      case '\\': emit('\\', false); break;
      case '\'': emit('\'', false); break;
      case '"': emit('"', false); break;
      case '*':
        if (!pattern) Lexer::fail(at, "invalid escape `\\*` outside a pattern");
        emit('*', false);
        break;
      case 'x': {
        // Exactly two hex digits must follow the `x`.
        if (i + 2 >= cps.size()) Lexer::fail(at, "invalid escape in string literal");
        char32_t v = 0;
        for (int k = 1; k <= 2; ++k) {
          char32_t h = cps[i + k];
          int d = base::hex_digit(h);
          if (d < 0) Lexer::fail(at, "invalid escape in string literal");
          v = v * 16 + char32_t(d);
        }
        if (v > 0x7F) Lexer::fail(at, "invalid escape in string literal");
        i += 2;
        emit(v, false);
        break;
      }
      case 'u': {
        if (i + 1 >= cps.size() || cps[i + 1] != '{') Lexer::fail(at, "invalid escape in string literal");
        std::size_t j = i + 2;
        char32_t v = 0;
        int digits = 0;
        for (; j < cps.size() && cps[j] != '}'; ++j) {
          char32_t h = cps[j];
          int d = base::hex_digit(h);
          // At most six digits are read, so v stays below 2^24 and cannot overflow before the
          // range check.
          if (d < 0 || ++digits > 6) Lexer::fail(at, "invalid escape in string literal");
          v = v * 16 + char32_t(d);
        }
        // Refuses a missing `}`, empty braces, values above the last Unicode code point and the
        // surrogate range, which has no valid UTF-8 encoding.
        if (j >= cps.size() || digits == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
          Lexer::fail(at, "invalid escape in string literal");
        // Leaves i on the closing brace; the loop's own increment then steps past it.
        i = j;
        emit(v, false);
        break;
      }
      default:
        Lexer::fail(at, "invalid escape in string literal");
    }
  }
}

// Recursive descent over the token list, from loosest to tightest binding: expr, or_expr,
// and_expr, relation, add, mult, unary, member, primary. t_ is not modified after construction, so
// the Token references and pointers that methods hold stay valid while next() moves on.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  // Reads policies until End, so empty text gives an empty set. The first error throws, and no
  // partial set is returned.
  PolicySet policies() {
    PolicySet set;
    while (peek().kind != Tok::End) {
      Policy p = policy();
      // The size before the push is the policy's position, so the first one gets policy0.
      p.id = "policy" + std::to_string(set.policies.size());
      set.policies.push_back(std::move(p));
    }
    return set;
  }

 private:
  // Looking past the end yields the End token, so callers can test several tokens ahead without
  // checking bounds.
  const Token& peek(std::size_t k = 0) const {
    std::size_t i = std::min(i_ + k, t_.size() - 1);
    return t_[i];
  }
  bool is_punct(const char* p, std::size_t k = 0) const {
    return peek(k).kind == Tok::Punct && peek(k).text == p;
  }
  bool is_ident(const char* p, std::size_t k = 0) const {
    return peek(k).kind == Tok::Ident && peek(k).text == p;
  }
  // Returns the current token and moves on, but stays put on End.
  const Token& next() {
    const Token& t = t_[i_];
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }

  // End has no text to show, so it gets its own message, which carries no position.
  [[noreturn]] void unexpected(const char* wanted) const {
    const Token& t = peek();
    if (t.kind == Tok::End) {
      throw CedarError(std::string("unexpected end of input, expected ") + wanted);
    }
    // A string is shown in quotes with its raw body, escapes included, to tell it apart from an
    // identifier of the same spelling.
    std::string shown = t.kind == Tok::Str ? "\"" + t.text + "\"" : t.text;
    Lexer::fail(t, "unexpected token `" + shown + "`, expected " + wanted);
  }

  void expect(const char* p) {
    if (!is_punct(p)) unexpected((std::string("`") + p + "`").c_str());
    next();
  }

  void expect_ident(const char* word) {
    if (!is_ident(word)) unexpected((std::string("`") + word + "`").c_str());
    next();
  }

  // Accepts any identifier token, keywords included; `wanted` is used for the error message alone.
  std::string ident(const char* wanted) {
    if (peek().kind != Tok::Ident) unexpected(wanted);
    return next().text;
  }

  void refuse_template() const {
    Lexer::fail(peek(), "templates (`?principal`, `?resource`) are not supported");
  }

  // Reads one policy in a fixed order: annotations, effect, the three scope parts, conditions and
  // the closing `;`. The scope parts must be principal, action and resource in that order, and
  // none can be left out.
  Policy policy() {
    Policy p;
    p.line = peek().line;
    std::set<std::string> seen;
    while (is_punct("@")) {
      const Token& at = next();
      std::string key = ident("an annotation name");
      // An annotation without parentheses, such as `@audit`, keeps this empty value.
      std::string value;
      if (is_punct("(")) {
        next();
        if (peek().kind != Tok::Str) unexpected("a string");
        const Token& s = next();
        unescape(s, s.text, false, &value, nullptr);
        expect(")");
      }
      if (!seen.insert(key).second) Lexer::fail(at, "duplicate annotation `@" + key + "`");
      p.annotations.emplace_back(key, value);
    }
    if (is_ident("permit")) {
      p.permit = true;
    } else if (is_ident("forbid")) {
      p.permit = false;
    } else {
      unexpected("`permit` or `forbid`");
    }
    next();
    expect("(");
    expect_ident("principal");
    p.principal = head();
    expect(",");
    expect_ident("action");
    p.action = action_head();
    expect(",");
    expect_ident("resource");
    p.resource = head();
    expect(")");
    // Conditions may repeat and mix freely; they are kept in the order written, with `when`
    // telling the two kinds apart.
    while (is_ident("when") || is_ident("unless")) {
      Condition c;
      c.when = next().text == "when";
      expect("{");
      if (is_punct("}")) unexpected("an expression");
      c.expr = expr();
      expect("}");
      p.conditions.push_back(std::move(c));
    }
    expect(";");
    return p;
  }

  // Path '::' String, as in GitHub::Repo::"o/r".
  EntityUid entity_literal() {
    if (is_punct("?")) refuse_template();
    std::string path = ident("an entity reference");
    for (;;) {
      // The path grows until a string follows the `::`. For GitHub::Repo::"o/r" it is `GitHub`,
      // then `GitHub::Repo`, and the string becomes the id `o/r`.
      expect("::");
      if (peek().kind == Tok::Str) {
        const Token& s = next();
        EntityUid uid;
        uid.type = path;
        unescape(s, s.text, false, &uid.id, nullptr);
        return uid;
      }
      path += "::" + ident("an entity type or id");
    }
  }

  std::string path() {
    std::string p = ident("an entity type");
    // Looks one token past the `::` before consuming it, so a `::` that no identifier follows is
    // left for the caller.
    while (is_punct("::") && peek(1).kind == Tok::Ident) {
      next();
      p += "::" + next().text;
    }
    return p;
  }

  // Reads what follows `principal` or `resource` in the scope. With no operator, nothing is
  // consumed and the default constraint is returned.
  HeadConstraint head() {
    HeadConstraint h;
    if (is_punct("==")) {
      next();
      h.op = HeadConstraint::Op::Eq;
      h.entity = entity_literal();
    } else if (is_ident("in")) {
      next();
      h.op = HeadConstraint::Op::In;
      h.entity = entity_literal();
    } else if (is_ident("is")) {
      next();
      h.op = HeadConstraint::Op::Is;
      h.entity_type = path();
      if (is_ident("in")) {
        next();
        // `is T in E` needs both tests, so the op is changed from Is to IsIn and both the type and
        // the entity are filled in.
        h.op = HeadConstraint::Op::IsIn;
        h.entity = entity_literal();
      }
    }
    return h;
  }

  // Accepts `Action` itself or a namespaced type such as `Shop::Action`. The size test keeps the
  // subtraction from wrapping and demands something before the `::`.
  static bool is_action_type(const std::string& type) {
    return type == "Action" || (type.size() > 8 && type.compare(type.size() - 8, 8, "::Action") == 0);
  }

  EntityUid action_literal() {
    // The token is remembered before parsing so that the error points at the start of the literal
    // and not past it.
    const Token& at = peek();
    EntityUid uid = entity_literal();
    if (!is_action_type(uid.type)) {
      Lexer::fail(at, "the action scope needs an entity of type Action, not " + to_cedar(uid));
    }
    return uid;
  }

  // Like head(), but with its own rules: entities must be actions, `in` also takes a bracketed
  // list, and `is` is refused.
  ActionConstraint action_head() {
    ActionConstraint a;
    if (is_punct("==")) {
      next();
      a.op = ActionConstraint::Op::Eq;
      a.entities.push_back(action_literal());
    } else if (is_ident("in")) {
      next();
      a.op = ActionConstraint::Op::In;
      if (is_punct("[")) {
        next();
        // Records the bracketed form, so that `in [x]` and `in x` remain distinguishable although
        // both hold one entity.
        a.in_list = true;
        while (!is_punct("]")) {
          a.entities.push_back(action_literal());
          // A comma before the `]` is accepted, and so is an empty list.
          if (!is_punct(",")) break;
          next();
        }
        expect("]");
      } else {
        a.entities.push_back(action_literal());
      }
    } else if (is_ident("is")) {
      Lexer::fail(peek(), "`is` is not allowed in the action scope");
    }
    return a;
  }

  // Builds a node stamped with the position of `at`. Callers with more fields to set cast the
  // const away from the fresh node, before it is shared with a parent.
  ExprPtr make(ExprKind k, const Token& at, std::vector<ExprPtr> args = {}) {
    auto e = std::make_shared<Expr>();
    e->kind = k;
    e->args = std::move(args);
    e->line = at.line;
    e->column = at.column;
    return e;
  }

  // Entry point for a full expression. Parentheses, lists, record values and the parts of an `if`
  // all come back through here, which makes it the place to count nesting.
  ExprPtr expr() {
    // Bounds the recursion so that deep nesting ends in an error and not a stack overflow. A
    // literal inside 199 pairs of parentheses reaches depth 200 and is accepted; one more pair is
    // refused.
    if (++depth_ > 200) Lexer::fail(peek(), "expression nested too deeply");
    ExprPtr r;
    if (is_ident("if")) {
      const Token& at = next();
      ExprPtr c = expr();
      expect_ident("then");
      ExprPtr a = expr();
      expect_ident("else");
      ExprPtr b = expr();
      r = make(ExprKind::If, at, {c, a, b});
    } else {
      r = or_expr();
    }
    --depth_;
    return r;
  }

  // Folds to the left, and its operands are whole `&&` chains, so `a || b && c` reads as `a || (b
  // && c)`.
  ExprPtr or_expr() {
    ExprPtr l = and_expr();
    while (is_punct("||")) {
      const Token& at = next();
      l = make(ExprKind::Or, at, {l, and_expr()});
    }
    return l;
  }

  ExprPtr and_expr() {
    ExprPtr l = relation();
    while (is_punct("&&")) {
      const Token& at = next();
      l = make(ExprKind::And, at, {l, relation()});
    }
    return l;
  }

  // Takes at most one relational operator. In `a < b < c` the second `<` is left over, and the
  // caller reports it as unexpected.
  ExprPtr relation() {
    ExprPtr l = add();
    static const std::pair<const char*, ExprKind> binary_ops[] = {
        {"==", ExprKind::Eq}, {"!=", ExprKind::Ne}, {"<", ExprKind::Lt},
        {"<=", ExprKind::Le}, {">", ExprKind::Gt},  {">=", ExprKind::Ge}};
    for (auto [p, k] : binary_ops) {
      if (is_punct(p)) {
        const Token& at = next();
        return make(k, at, {l, add()});
      }
    }
    if (is_punct("=")) Lexer::fail(peek(), "unexpected `=`, did you mean `==`?");
    if (is_ident("in")) {
      const Token& at = next();
      return make(ExprKind::In, at, {l, add()});
    }
    if (is_ident("has")) {
      const Token& at = next();
      std::vector<std::string> names;
      if (peek().kind == Tok::Str) {
        const Token& s = next();
        std::string n;
        unescape(s, s.text, false, &n, nullptr);
        names.push_back(n);
      } else {
        names.push_back(ident("an attribute name"));
        while (is_punct(".")) {
          next();
          names.push_back(ident("an attribute name"));
        }
      }
      // `e has a.b` holds when e has a and e.a has b.
      ExprPtr result, base = l;
      // Expands a dotted path step by step: `e has a.b` becomes `(e has a) && (e.a has b)`. The
      // nodes for `e` and `e.a` are shared, not copied, so the result is a graph and must not be
      // modified in place.
      for (const auto& n : names) {
        auto h = std::const_pointer_cast<Expr>(make(ExprKind::Has, at, {base}));
        h->name = n;
        result = result ? make(ExprKind::And, at, {result, h}) : h;
        auto g = std::const_pointer_cast<Expr>(make(ExprKind::GetAttr, at, {base}));
        g->name = n;
        base = g;
      }
      return result;
    }
    if (is_ident("like")) {
      const Token& at = next();
      if (peek().kind != Tok::Str) unexpected("a pattern string");
      const Token& s = next();
      auto e = std::const_pointer_cast<Expr>(make(ExprKind::Like, at, {l}));
      // The pattern must be a literal string, and it is stored as elements so that an escaped star
      // stays distinct from a wildcard.
      unescape(s, s.text, true, nullptr, &e->pattern);
      return e;
    }
    if (is_ident("is")) {
      const Token& at = next();
      auto e = std::const_pointer_cast<Expr>(make(ExprKind::Is, at, {l}));
      e->name = path();
      // The optional `in` operand becomes a second argument, so the number of args tells `is T`
      // from `is T in e`.
      if (is_ident("in")) {
        next();
        e->args.push_back(add());
      }
      return e;
    }
    return l;
  }

  // Folds to the left, so `a - b - c` is `(a - b) - c`. The lexer never attaches a sign to a
  // number, so `1 -2` is a subtraction.
  ExprPtr add() {
    ExprPtr l = mult();
    while (is_punct("+") || is_punct("-")) {
      const Token& at = next();
      l = make(at.text == "+" ? ExprKind::Add : ExprKind::Sub, at, {l, mult()});
    }
    return l;
  }

  ExprPtr mult() {
    ExprPtr l = unary();
    while (is_punct("*")) {
      const Token& at = next();
      l = make(ExprKind::Mul, at, {l, unary()});
    }
    return l;
  }

  // Collects the prefix operators first, at most four, then reads the operand and wraps it from
  // the inside out.
  ExprPtr unary() {
    std::vector<const Token*> ops;
    while (is_punct("!") || is_punct("-")) {
      if (ops.size() == 4) Lexer::fail(peek(), "too many unary operators in a row");
      ops.push_back(&next());
    }
    ExprPtr e;
    if (!ops.empty() && ops.back()->text == "-" && peek().kind == Tok::Int) {
      // A negated literal is read as one, so the smallest Long can be written.
      const Token& num = next();
      e = integer(num, true);
      // The last minus is now part of the literal and must not be applied again: `--5` becomes Neg
      // of the literal -5.
      ops.pop_back();
      e = accesses(e);
    } else {
      e = member();
    }
    // The operator nearest the operand was pushed last, so going backwards applies it first: `!-x`
    // gives Not(Neg(x)).
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      e = make((*it)->text == "!" ? ExprKind::Not : ExprKind::Neg, **it, {e});
    }
    return e;
  }

  // Turns a digit token into a Long literal. The range is lopsided: 9223372036854775808 is
  // accepted after a minus and refused without one.
  ExprPtr integer(const Token& num, bool negative) {
    // Digits beyond what a Long holds are refused rather than wrapped.
    unsigned __int128 v = 0;
    for (char c : num.text) {
      v = v * 10 + unsigned(c - '0');
      // Stops as soon as the value exceeds both limits, so a very long run of digits cannot
      // overflow the 128-bit accumulator.
      if (v > (static_cast<unsigned __int128>(1) << 63)) break;
    }
    const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
    if (v > limit) Lexer::fail(num, "integer literal `" + std::string(negative ? "-" : "") + num.text + "` is out of range");
    auto e = std::const_pointer_cast<Expr>(make(ExprKind::Lit, num));
    // The negation is done in 128 bits because 2^63 does not fit in an int64_t until it is
    // negative.
    e->value = Value::integer(negative ? static_cast<std::int64_t>(-static_cast<__int128>(v))
                                       : static_cast<std::int64_t>(v));
    return e;
  }

  ExprPtr member() { return accesses(primary()); }

  // Applies any run of `.name`, `.name(...)` and `["name"]` to e, each step wrapping the previous
  // one. `a.b` and `a["b"]` both become GetAttr, but the bracket form also allows names that are
  // not identifiers.
  ExprPtr accesses(ExprPtr e) {
    for (;;) {
      if (is_punct(".")) {
        next();
        const Token& at = peek();
        std::string name = ident("an attribute or method name");
        if (is_punct("(")) {
          next();
          std::vector<ExprPtr> args = list(")");
          e = method(at, name, e, std::move(args));
        } else {
          auto g = std::const_pointer_cast<Expr>(make(ExprKind::GetAttr, at, {e}));
          g->name = name;
          e = g;
        }
      } else if (is_punct("[")) {
        const Token& at = next();
        if (peek().kind != Tok::Str) unexpected("a string attribute name");
        const Token& s = next();
        auto g = std::const_pointer_cast<Expr>(make(ExprKind::GetAttr, at, {e}));
        unescape(s, s.text, false, &g->name, nullptr);
        expect("]");
        e = g;
      } else {
        return e;
      }
    }
  }

  // Maps a method name to its node kind and checks the argument count. The other names are
  // refused, with a specific message for tags and known extension methods.
  ExprPtr method(const Token& at, const std::string& name, ExprPtr self, std::vector<ExprPtr> args) {
    static const std::pair<const char*, ExprKind> method_kinds[] = {{"contains", ExprKind::Contains},
                                                                {"containsAll", ExprKind::ContainsAll},
                                                                {"containsAny", ExprKind::ContainsAny},
                                                                {"isEmpty", ExprKind::IsEmpty}};
    for (auto [n, k] : method_kinds) {
      if (name == n) {
        std::size_t want = k == ExprKind::IsEmpty ? 0 : 1;
        if (args.size() != want) {
          Lexer::fail(at, "`" + name + "` takes " + std::to_string(want) + " argument" + (want == 1 ? "" : "s"));
        }
        // The receiver becomes the first argument, so `s.contains(x)` is Contains with args s and
        // x.
        args.insert(args.begin(), self);
        return make(k, at, std::move(args));
      }
    }
    if (name == "hasTag" || name == "getTag") Lexer::fail(at, "entity tags (`" + name + "`) are not supported");
    static const std::set<std::string> extension_names = {
        "isIpv4",     "isIpv6",    "isLoopback", "isMulticast",       "isInRange", "lessThan",
        "lessThanOrEqual", "greaterThan", "greaterThanOrEqual", "offset", "durationSince",
        "toDate",     "toTime",    "toMilliseconds", "toSeconds",     "toMinutes", "toHours", "toDays"};
    if (extension_names.count(name)) Lexer::fail(at, "extension methods (`" + name + "`) are not supported");
    Lexer::fail(at, "`" + name + "` is not a method");
  }

  // Reads comma-separated expressions up to and including `close`, for both call arguments and set
  // literals. The list may be empty or end in a comma.
  std::vector<ExprPtr> list(const char* close) {
    std::vector<ExprPtr> items;
    while (!is_punct(close)) {
      items.push_back(expr());
      if (!is_punct(",")) break;
      next();
    }
    expect(close);
    return items;
  }

  // Reads an operand that starts with no operator. `at` keeps the first token, so nodes and errors
  // point at the start even after next() has moved on.
  ExprPtr primary() {
    const Token& at = peek();
    if (at.kind == Tok::Int) {
      next();
      return integer(at, false);
    }
    if (at.kind == Tok::Str) {
      next();
      auto e = std::const_pointer_cast<Expr>(make(ExprKind::Lit, at));
      std::string s;
      unescape(at, at.text, false, &s, nullptr);
      e->value = Value::string(std::move(s));
      return e;
    }
    if (at.kind == Tok::Punct) {
      if (at.text == "(") {
        next();
        ExprPtr e = expr();
        expect(")");
        return e;
      }
      if (at.text == "[") {
        next();
        return make(ExprKind::SetLit, at, list("]"));
      }
      if (at.text == "{") {
        next();
        auto e = std::const_pointer_cast<Expr>(make(ExprKind::RecordLit, at));
        std::set<std::string> seen;
        while (!is_punct("}")) {
          const Token& kt = peek();
          std::string key;
          if (kt.kind == Tok::Str) {
            next();
            unescape(kt, kt.text, false, &key, nullptr);
          } else {
            key = ident("a record key");
          }
          // Keys are compared after unescaping, so `{a: 1, "a": 2}` is refused as a duplicate.
          if (!seen.insert(key).second) Lexer::fail(kt, "duplicate record key `" + key + "`");
          expect(":");
          e->fields.emplace_back(key, expr());
          if (!is_punct(",")) break;
          next();
        }
        expect("}");
        return e;
      }
      if (at.text == "?") refuse_template();
      unexpected("an expression");
    }
    if (at.kind == Tok::Ident) {
      static const std::pair<const char*, Var> vars[] = {{"principal", Var::Principal},
                                                          {"action", Var::Action},
                                                          {"resource", Var::Resource},
                                                          {"context", Var::Context}};
      if (at.text == "true" || at.text == "false") {
        next();
        auto e = std::const_pointer_cast<Expr>(make(ExprKind::Lit, at));
        e->value = Value::boolean(at.text == "true");
        return e;
      }
      for (auto [n, v] : vars) {
        // A name followed by `::` is the start of an entity type and not the variable, so the loop
        // passes it on.
        if (at.text == n && !is_punct("::", 1)) {
          next();
          auto e = std::const_pointer_cast<Expr>(make(ExprKind::Variable, at));
          e->var = v;
          return e;
        }
      }
      if (is_reserved(at.text)) unexpected("an expression");
      if (is_punct("(", 1)) {
        Lexer::fail(at, "extension functions (`" + at.text + "`) are not supported");
      }
      if (is_punct("::", 1)) {
        // Either an entity reference or a namespaced function call.
        std::size_t k = 1;
        while (is_punct("::", k) && peek(k + 1).kind == Tok::Ident) k += 2;
        // k now stands just after the last path segment: a `(` there makes it a call, anything
        // else is left to entity_literal(). For `A::B::"x"`, k goes from 1 to 3 and stops at the
        // second `::`.
        if (is_punct("(", k)) Lexer::fail(at, "extension functions are not supported");
        auto e = std::const_pointer_cast<Expr>(make(ExprKind::Lit, at));
        e->value = Value::entity(entity_literal());
        return e;
      }
      Lexer::fail(at, "unexpected identifier `" + at.text + "`");
    }
    unexpected("an expression");
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  // Number of expr() calls currently open. It is not restored on a throw, which does not matter
  // since the parser is dropped then.
  int depth_ = 0;
};

}  // namespace

// The whole text is tokenized before parsing starts, so a bad character near the end is reported
// ahead of a grammar error earlier on.
PolicySet parse_policies(std::string_view text) {
  Lexer lex(text);
  Parser p(lex.run());
  return p.policies();
}

}  // namespace ruletide
