#include "gis/map_algebra.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "common/memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The wide kernels are compiled for AVX2 by GCC's target pragma, which clang
// (the fuzz build) does not honour: there the two-lane kernels serve alone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define FALLOWMERE_WIDE_KERNELS 1
#endif

#include "common/error.h"
#include "common/numbers.h"
#include "common/parallel.h"
#include "gis/raster_io.h"

namespace fallowmere {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// ---- Cell semantics (constant folding here; the block kernels below do the same per lane) ----
// NoData travels as NaN between the loading of the inputs and the store.

enum class Op : unsigned char { Add, Sub, Mul, Div, Ge, Neg };

struct AddF {
  static double f(double a, double b) { return a + b; }
};
struct SubF {
  static double f(double a, double b) { return a - b; }
};
struct MulF {
  static double f(double a, double b) { return a * b; }
};
struct DivF {
  // A zero divisor gives NoData.
  static double f(double a, double b) { return b == 0.0 ? kNaN : a / b; }
};
struct GeF {
  // Neither >= nor < holds when an operand is NoData: the result is NoData, not 0.
  static double f(double a, double b) { return a >= b ? 1.0 : (a < b ? 0.0 : kNaN); }
};

double apply(Op op, double a, double b) {
  switch (op) {
    case Op::Add: return AddF::f(a, b);
    case Op::Sub: return SubF::f(a, b);
    case Op::Mul: return MulF::f(a, b);
    case Op::Div: return DivF::f(a, b);
    case Op::Ge: return GeF::f(a, b);
    case Op::Neg: return -a;
  }
  return kNaN;
}

// ---- Parsing ----

struct Node {
  enum class Kind { Number, Name, Unary, Binary } kind;
  Op op = Op::Add;
  double value = 0;
  int input = -1;
  std::unique_ptr<Node> left, right;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // A sum of many terms is a chain as long as the text: freed without
  // recursion, so no length of expression can exhaust the stack.
  ~Node() {
    std::vector<std::unique_ptr<Node>> pending;
    if (left) pending.push_back(std::move(left));
    if (right) pending.push_back(std::move(right));
    while (!pending.empty()) {
      std::unique_ptr<Node> n = std::move(pending.back());
      pending.pop_back();
      if (n->left) pending.push_back(std::move(n->left));
      if (n->right) pending.push_back(std::move(n->right));
    }
  }
};
using NodePtr = std::unique_ptr<Node>;

NodePtr number(double v) {
  auto n = std::make_unique<Node>();
  n->kind = Node::Kind::Number;
  n->value = v;
  return n;
}

// Parentheses nest at most this deep: the parser descends once per level,
// and no real expression comes near it.
constexpr int kMaxNesting = 200;

class Parser {
 public:
  Parser(std::string_view text, std::vector<std::string>& names) : text_(text), names_(names) {}

  NodePtr parseAll() {
    skipBlanks();
    if (pos_ == text_.size()) fail("the expression is empty", pos_);
    NodePtr n = comparison();
    skipBlanks();
    if (pos_ != text_.size()) fail("unexpected " + describe(pos_) + " after a complete expression", pos_);
    return n;
  }

 private:
  [[noreturn]] void fail(const std::string& what, std::size_t at) const {
    throw InputError("Malformed map algebra expression " + quoted(text_) + ": " + what + " at position " +
                     std::to_string(at + 1));
  }

  std::string describe(std::size_t at) const {
    if (at >= text_.size()) return "end of the expression";
    return "'" + std::string(1, text_[at]) + "'";
  }

  void skipBlanks() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  bool accept(std::string_view token) {
    skipBlanks();
    if (text_.substr(pos_, token.size()) == token) {
      pos_ += token.size();
      return true;
    }
    return false;
  }

  static NodePtr binary(Op op, NodePtr l, NodePtr r) {
    if (l->kind == Node::Kind::Number && r->kind == Node::Kind::Number) return number(apply(op, l->value, r->value));
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::Binary;
    n->op = op;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  NodePtr comparison() {
    NodePtr n = additive();
    for (;;) {
      skipBlanks();
      if (accept(">=")) {
        n = binary(Op::Ge, std::move(n), additive());
      } else if (pos_ < text_.size() &&
                 (text_[pos_] == '<' || text_[pos_] == '>' || text_[pos_] == '=' || text_[pos_] == '!')) {
        fail("unsupported operator " + describe(pos_) + " (only >= compares)", pos_);
      } else {
        return n;
      }
    }
  }

  NodePtr additive() {
    NodePtr n = multiplicative();
    for (;;) {
      if (accept("+"))
        n = binary(Op::Add, std::move(n), multiplicative());
      else if (accept("-"))
        n = binary(Op::Sub, std::move(n), multiplicative());
      else
        return n;
    }
  }

  NodePtr multiplicative() {
    NodePtr n = unary();
    for (;;) {
      if (accept("*"))
        n = binary(Op::Mul, std::move(n), unary());
      else if (accept("/"))
        n = binary(Op::Div, std::move(n), unary());
      else
        return n;
    }
  }

  // Signs are counted, not descended into: any number of them costs no
  // stack. Two negations give back the operand bit for bit.
  NodePtr unary() {
    bool negate = false;
    for (;;) {
      if (accept("-"))
        negate = !negate;
      else if (!accept("+"))
        break;
    }
    NodePtr operand = primary();
    if (!negate) return operand;
    if (operand->kind == Node::Kind::Number) return number(-operand->value);
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::Unary;
    n->op = Op::Neg;
    n->left = std::move(operand);
    return n;
  }

  NodePtr primary() {
    skipBlanks();
    std::size_t start = pos_;
    if (accept("(")) {
      if (++nesting_ > kMaxNesting)
        fail("parentheses nest deeper than " + std::to_string(kMaxNesting) + " levels", start);
      NodePtr n = comparison();
      --nesting_;
      if (!accept(")"))
        fail("expected ')' to close the '(' at position " + std::to_string(start + 1) + ", found " + describe(pos_),
             pos_);
      return n;
    }
    if (accept("[")) {
      std::size_t close = text_.find(']', pos_);
      if (close == std::string_view::npos) fail("the '[' is not closed", start);
      std::string name(text_.substr(pos_, close - pos_));
      auto b = name.find_first_not_of(" \t");
      auto e = name.find_last_not_of(" \t");
      name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
      if (name.empty() || name.find('[') != std::string::npos) fail("a bracketed name is empty or malformed", start);
      pos_ = close + 1;
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::Name;
      auto it =
          std::find_if(names_.begin(), names_.end(), [&](const std::string& s) { return lower(s) == lower(name); });
      n->input = static_cast<int>(it - names_.begin());
      if (it == names_.end()) names_.push_back(name);
      return n;
    }
    if (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.'))
      return numberLiteral();
    fail("expected a number, a bracketed name or '(' but found " + describe(pos_), pos_);
  }

  NodePtr numberLiteral() {
    std::size_t start = pos_, p = pos_;
    auto digits = [&] {
      std::size_t from = p;
      while (p < text_.size() && std::isdigit(static_cast<unsigned char>(text_[p]))) ++p;
      return p - from;
    };
    std::size_t mantissa = digits();
    if (p < text_.size() && text_[p] == '.') {
      ++p;
      mantissa += digits();
    }
    if (mantissa == 0) fail("malformed number", start);
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      ++p;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      if (digits() == 0) fail("malformed number (the exponent has no digits)", start);
    }
    double v = 0;
    auto res = std::from_chars(text_.data() + start, text_.data() + p, v);
    if (res.ec == std::errc::result_out_of_range)
      fail("the number " + std::string(text_.substr(start, p - start)) + " is out of range", start);
    if (res.ec != std::errc() || res.ptr != text_.data() + p) fail("malformed number", start);
    pos_ = p;
    return number(v);
  }

  std::string_view text_;
  std::vector<std::string>& names_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
};

// ---- Program: a register machine over blocks of cells ----

constexpr int kBlock = 1024;  // cells per block: the registers of a program stay in L2; measured best at 4000 x 4000

struct Operand {
  bool isConst = false;
  int reg = -1;
  double value = 0;
};

struct Instr {
  Op op;
  Operand a, b;
  int dst;
};

}  // namespace

struct MapExpression::Program {
  std::string text;
  std::vector<std::string> names;  // input i is loaded into register i
  std::vector<Instr> code;
  Operand result;
  int registers = 0;
};

namespace {

class CodeGen {
 public:
  explicit CodeGen(MapExpression::Program& p) : p_(p) { p_.registers = static_cast<int>(p_.names.size()); }

  // Post-order over an explicit stack: a chain of many terms generates
  // without recursion. Operands wait on `values` in the order they were made.
  Operand gen(const Node& root) {
    struct Frame {
      const Node* n;
      bool expanded;
    };
    std::vector<Frame> todo{{&root, false}};
    std::vector<Operand> values;
    while (!todo.empty()) {
      Frame f = todo.back();
      todo.pop_back();
      const Node& n = *f.n;
      switch (n.kind) {
        case Node::Kind::Number: values.push_back(Operand{true, -1, n.value}); continue;
        case Node::Kind::Name: values.push_back(Operand{false, n.input, 0}); continue;
        case Node::Kind::Unary:
        case Node::Kind::Binary: break;
      }
      if (!f.expanded) {
        todo.push_back({&n, true});
        if (n.right) todo.push_back({n.right.get(), false});
        todo.push_back({n.left.get(), false});
        continue;
      }
      if (n.kind == Node::Kind::Unary) {
        Operand a = values.back();
        values.pop_back();
        int dst = alloc();
        p_.code.push_back({Op::Neg, a, Operand{}, dst});
        release(a);
        values.push_back(Operand{false, dst, 0});
      } else {
        Operand b = values.back();
        values.pop_back();
        Operand a = values.back();
        values.pop_back();
        // The destination is never an operand register, so kernels may take restrict pointers.
        int dst = alloc();
        p_.code.push_back({n.op, a, b, dst});
        release(a);
        release(b);
        values.push_back(Operand{false, dst, 0});
      }
    }
    return values.back();
  }

 private:
  int alloc() {
    if (!free_.empty()) {
      int r = free_.back();
      free_.pop_back();
      return r;
    }
    return p_.registers++;
  }
  void release(const Operand& o) {
    if (!o.isConst && o.reg >= static_cast<int>(p_.names.size())) free_.push_back(o.reg);
  }

  MapExpression::Program& p_;
  std::vector<int> free_;
};

// The block kernels. On x86-64 they are written with SSE2 intrinsics (the
// baseline of the architecture): the selects that NoData needs would stay
// scalar under the default floating-point rules. Elsewhere the same kernels
// run lane by lane on the scalar functions above. They run over whole blocks,
// padding included.
#if defined(__SSE2__)
using Vec = __m128d;
constexpr int kLanes = 2;
inline Vec vload(const double* p) {
  return _mm_loadu_pd(p);
}
inline void vstore(double* p, Vec v) {
  _mm_storeu_pd(p, v);
}
inline Vec vset(double x) {
  return _mm_set1_pd(x);
}
inline Vec vnan() {
  return _mm_set1_pd(kNaN);
}
// OR-ing the quiet-NaN bits into a lane makes it NaN whatever it held.
inline Vec nanWhere(Vec mask, Vec v) {
  return _mm_or_pd(v, _mm_and_pd(mask, vnan()));
}

struct AddK {
  static Vec f(Vec a, Vec b) { return _mm_add_pd(a, b); }
};
struct SubK {
  static Vec f(Vec a, Vec b) { return _mm_sub_pd(a, b); }
};
struct MulK {
  static Vec f(Vec a, Vec b) { return _mm_mul_pd(a, b); }
};
struct DivK {
  static Vec f(Vec a, Vec b) { return nanWhere(_mm_cmpeq_pd(b, _mm_setzero_pd()), _mm_div_pd(a, b)); }
};
struct GeK {
  static Vec f(Vec a, Vec b) {
    Vec ge = _mm_cmpge_pd(a, b);
    Vec unordered = _mm_cmpunord_pd(a, b);
    return nanWhere(unordered, _mm_and_pd(ge, vset(1.0)));
  }
};
inline Vec vneg(Vec a) {
  return _mm_xor_pd(a, vset(-0.0));
}
#else
using Vec = double;
constexpr int kLanes = 1;
inline Vec vload(const double* p) {
  return *p;
}
inline void vstore(double* p, Vec v) {
  *p = v;
}
inline Vec vset(double x) {
  return x;
}
struct AddK {
  static Vec f(Vec a, Vec b) { return AddF::f(a, b); }
};
struct SubK {
  static Vec f(Vec a, Vec b) { return SubF::f(a, b); }
};
struct MulK {
  static Vec f(Vec a, Vec b) { return MulF::f(a, b); }
};
struct DivK {
  static Vec f(Vec a, Vec b) { return DivF::f(a, b); }
};
struct GeK {
  static Vec f(Vec a, Vec b) { return GeF::f(a, b); }
};
inline Vec vneg(Vec a) {
  return -a;
}
#endif
static_assert(kBlock % 4 == 0 && kBlock % kLanes == 0);

template <class F>
void runRR(double* d, const double* a, const double* b) {
  for (int i = 0; i < kBlock; i += kLanes) vstore(d + i, F::f(vload(a + i), vload(b + i)));
}
template <class F>
void runRC(double* d, const double* a, double c) {
  Vec cv = vset(c);
  for (int i = 0; i < kBlock; i += kLanes) vstore(d + i, F::f(vload(a + i), cv));
}
template <class F>
void runCR(double* d, double c, const double* b) {
  Vec cv = vset(c);
  for (int i = 0; i < kBlock; i += kLanes) vstore(d + i, F::f(cv, vload(b + i)));
}

template <class F>
void runBinary(double* regs, const Instr& in) {
  double* d = regs + static_cast<std::ptrdiff_t>(in.dst) * kBlock;
  const double* a = regs + static_cast<std::ptrdiff_t>(in.a.reg) * kBlock;
  const double* b = regs + static_cast<std::ptrdiff_t>(in.b.reg) * kBlock;
  if (in.a.isConst)
    runCR<F>(d, in.a.value, b);
  else if (in.b.isConst)
    runRC<F>(d, a, in.b.value);
  else
    runRR<F>(d, a, b);
}

void runNeg(double* d, const double* a) {
  for (int i = 0; i < kBlock; i += kLanes) vstore(d + i, vneg(vload(a + i)));
}

// An input block to doubles, NoData (the raster's value or NaN) to NaN; the
// padding of a short block is NaN.
void loadBlock(double* d, const float* s, std::size_t n, float nd) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const Vec ndv = vset(static_cast<double>(nd));
  for (; i + 4 <= n; i += 4) {
    __m128 v = _mm_loadu_ps(s + i);
    Vec lo = _mm_cvtps_pd(v);
    Vec hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    vstore(d + i, nanWhere(_mm_or_pd(_mm_cmpeq_pd(lo, ndv), _mm_cmpunord_pd(lo, lo)), lo));
    vstore(d + i + 2, nanWhere(_mm_or_pd(_mm_cmpeq_pd(hi, ndv), _mm_cmpunord_pd(hi, hi)), hi));
  }
#endif
  for (; i < n; ++i) {
    float v = s[i];
    d[i] = (v == nd || std::isnan(v)) ? kNaN : static_cast<double>(v);
  }
  std::fill(d + n, d + kBlock, kNaN);
}

// NaN, infinities and values beyond the float range are stored as NoData.
void storeBlock(float* out, const double* r, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 maxv = _mm_set1_ps(FLT_MAX);
  const __m128 ndv = _mm_set1_ps(kNoData);
  for (; i + 4 <= n; i += 4) {
    __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(vload(r + i)), _mm_cvtpd_ps(vload(r + i + 2)));
    __m128 ok = _mm_cmple_ps(_mm_and_ps(f, absMask), maxv);  // false for NaN and infinities
    _mm_storeu_ps(out + i, _mm_or_ps(_mm_and_ps(ok, f), _mm_andnot_ps(ok, ndv)));
  }
#endif
  for (; i < n; ++i) {
    float f = static_cast<float>(r[i]);
    out[i] = std::fabs(f) <= FLT_MAX ? f : kNoData;
  }
}

void runBlock(const MapExpression::Program& p, double* regs) {
  for (const Instr& in : p.code) {
    switch (in.op) {
      case Op::Add: runBinary<AddK>(regs, in); break;
      case Op::Sub: runBinary<SubK>(regs, in); break;
      case Op::Mul: runBinary<MulK>(regs, in); break;
      case Op::Div: runBinary<DivK>(regs, in); break;
      case Op::Ge: runBinary<GeK>(regs, in); break;
      case Op::Neg:
        runNeg(regs + static_cast<std::ptrdiff_t>(in.dst) * kBlock,
               regs + static_cast<std::ptrdiff_t>(in.a.reg) * kBlock);
        break;
    }
  }
}

#if defined(FALLOWMERE_WIDE_KERNELS)
// The same kernels four lanes wide (AVX2), chosen at run time where the
// processor has it. They do the same IEEE operations lane for lane, so the
// results are bit for bit those of the two-lane kernels.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace wide {

using V = __m256d;
constexpr int kLanes = 4;
static_assert(kBlock % kLanes == 0);
inline V load(const double* p) {
  return _mm256_loadu_pd(p);
}
inline void store(double* p, V v) {
  _mm256_storeu_pd(p, v);
}
inline V set(double x) {
  return _mm256_set1_pd(x);
}
inline V nanWhere(V mask, V v) {
  return _mm256_or_pd(v, _mm256_and_pd(mask, set(kNaN)));
}
struct Add {
  static V f(V a, V b) { return _mm256_add_pd(a, b); }
};
struct Sub {
  static V f(V a, V b) { return _mm256_sub_pd(a, b); }
};
struct Mul {
  static V f(V a, V b) { return _mm256_mul_pd(a, b); }
};
struct Div {
  static V f(V a, V b) { return nanWhere(_mm256_cmp_pd(b, _mm256_setzero_pd(), _CMP_EQ_OQ), _mm256_div_pd(a, b)); }
};
struct Ge {
  static V f(V a, V b) {
    V ge = _mm256_cmp_pd(a, b, _CMP_GE_OQ);
    V unordered = _mm256_cmp_pd(a, b, _CMP_UNORD_Q);
    return nanWhere(unordered, _mm256_and_pd(ge, set(1.0)));
  }
};

template <class F>
void binary(double* regs, const Instr& in) {
  double* d = regs + static_cast<std::ptrdiff_t>(in.dst) * kBlock;
  const double* a = regs + static_cast<std::ptrdiff_t>(in.a.reg) * kBlock;
  const double* b = regs + static_cast<std::ptrdiff_t>(in.b.reg) * kBlock;
  if (in.a.isConst) {
    V c = set(in.a.value);
    for (int i = 0; i < kBlock; i += kLanes) store(d + i, F::f(c, load(b + i)));
  } else if (in.b.isConst) {
    V c = set(in.b.value);
    for (int i = 0; i < kBlock; i += kLanes) store(d + i, F::f(load(a + i), c));
  } else {
    for (int i = 0; i < kBlock; i += kLanes) store(d + i, F::f(load(a + i), load(b + i)));
  }
}

void loadBlock(double* d, const float* s, std::size_t n, float nd) {
  std::size_t i = 0;
  const V ndv = set(static_cast<double>(nd));
  // The next block of this input is asked for while this one converts: the
  // hardware's prefetching alone leaves a single thread waiting on memory.
  const auto ahead = reinterpret_cast<std::uintptr_t>(s) + kBlock * sizeof(float);
  for (; i + 8 <= n; i += 8) {
    if (i % 16 == 0) _mm_prefetch(reinterpret_cast<const char*>(ahead + i * sizeof(float)), _MM_HINT_T0);
    __m256 v = _mm256_loadu_ps(s + i);
    V lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
    V hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    // A NaN cell stays NaN through the conversion: only the NoData value needs a select.
    store(d + i, nanWhere(_mm256_cmp_pd(lo, ndv, _CMP_EQ_OQ), lo));
    store(d + i + 4, nanWhere(_mm256_cmp_pd(hi, ndv, _CMP_EQ_OQ), hi));
  }
  for (; i < n; ++i) {
    float v = s[i];
    d[i] = (v == nd || std::isnan(v)) ? kNaN : static_cast<double>(v);
  }
  std::fill(d + n, d + kBlock, kNaN);
}

void storeBlock(float* out, const double* r, std::size_t n) {
  std::size_t i = 0;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 maxv = _mm256_set1_ps(FLT_MAX);
  const __m256 ndv = _mm256_set1_ps(kNoData);
  for (; i + 8 <= n; i += 8) {
    __m256 f = _mm256_set_m128(_mm256_cvtpd_ps(load(r + i + 4)), _mm256_cvtpd_ps(load(r + i)));
    __m256 ok = _mm256_cmp_ps(_mm256_and_ps(f, absMask), maxv, _CMP_LE_OQ);  // false for NaN and infinities
    _mm256_storeu_ps(out + i, _mm256_or_ps(_mm256_and_ps(ok, f), _mm256_andnot_ps(ok, ndv)));
  }
  for (; i < n; ++i) {
    float f = static_cast<float>(r[i]);
    out[i] = std::fabs(f) <= FLT_MAX ? f : kNoData;
  }
}

void runBlock(const MapExpression::Program& p, double* regs) {
  for (const Instr& in : p.code) {
    switch (in.op) {
      case Op::Add: binary<Add>(regs, in); break;
      case Op::Sub: binary<Sub>(regs, in); break;
      case Op::Mul: binary<Mul>(regs, in); break;
      case Op::Div: binary<Div>(regs, in); break;
      case Op::Ge: binary<Ge>(regs, in); break;
      case Op::Neg: {
        double* d = regs + static_cast<std::ptrdiff_t>(in.dst) * kBlock;
        const double* a = regs + static_cast<std::ptrdiff_t>(in.a.reg) * kBlock;
        for (int i = 0; i < kBlock; i += kLanes) store(d + i, _mm256_xor_pd(load(a + i), set(-0.0)));
        break;
      }
    }
  }
}

}  // namespace wide
#pragma GCC pop_options
#endif

// The kernels evaluate runs with: the wide ones where the processor has them
// (and tests have not asked for the narrow ones).
struct Kernels {
  void (*load)(double*, const float*, std::size_t, float);
  void (*run)(const MapExpression::Program&, double*);
  void (*store)(float*, const double*, std::size_t);
};
std::atomic<bool> narrowKernelsOnly{false};

Kernels kernels() {
#if defined(FALLOWMERE_WIDE_KERNELS)
  static const bool wideAvailable = __builtin_cpu_supports("avx2");
  if (wideAvailable && !narrowKernelsOnly.load(std::memory_order_relaxed))
    return {wide::loadBlock, wide::runBlock, wide::storeBlock};
#endif
  return {loadBlock, runBlock, storeBlock};
}

std::string formatNumber(double v) {
  return formatGeneral(v, 15);
}

// Gives out its grid and room for total cells, reusing its buffer when it
// already holds as many (no allocation, no fill). A constant expression
// fills it there and then: true, nothing is left to evaluate.
bool prepareOutput(const MapExpression::Program& p, GridSpec grid, std::size_t total, Raster& out) {
  out.grid = std::move(grid);
  out.noData = kNoData;
  if (out.cells.size() != total) {
    // A buffer too small is dropped first, so that growing it copies nothing.
    if (out.cells.capacity() < total) std::vector<float>().swap(out.cells);
    out.cells.resize(total);
  }
  if (!p.result.isConst) return false;
  float f = static_cast<float>(p.result.value);
  const float v = std::fabs(f) <= FLT_MAX ? f : kNoData;
  parallelFor(
      0, total, [&](std::size_t b, std::size_t e) { std::fill(out.cells.data() + b, out.cells.data() + e, v); },
      std::size_t{1} << 16);
  return true;
}

}  // namespace

// ---- AnalysisEnvironment ----

void AnalysisEnvironment::setCellSize(double value) {
  if (!(value > 0) || !std::isfinite(value))
    throw InputError("The analysis cell size must be a positive number, not " + formatNumber(value));
  cellSizeRule = CellSizeRule::Value;
  cellSize = value;
}

void AnalysisEnvironment::setExtent(const Extent& value) {
  bool finite =
      std::isfinite(value.xmin) && std::isfinite(value.ymin) && std::isfinite(value.xmax) && std::isfinite(value.ymax);
  if (!finite || !(value.xmax > value.xmin) || !(value.ymax > value.ymin))
    throw InputError("The analysis extent must have xmin < xmax and ymin < ymax, not " + formatNumber(value.xmin) +
                     "," + formatNumber(value.ymin) + "," + formatNumber(value.xmax) + "," + formatNumber(value.ymax));
  extentRule = ExtentRule::Value;
  extent = value;
}

void AnalysisEnvironment::setExtentFromDataset(const std::string& path) {
  setExtent(readGridSpec(path).extent());
}

// ---- MapExpression ----

MapExpression MapExpression::parse(std::string_view text) {
  auto p = std::make_shared<Program>();
  p->text = std::string(text);
  NodePtr root = Parser(p->text, p->names).parseAll();
  p->result = CodeGen(*p).gen(*root);
  MapExpression e;
  e.program_ = std::move(p);
  return e;
}

const std::string& MapExpression::text() const {
  return program_->text;
}
const std::vector<std::string>& MapExpression::names() const {
  return program_->names;
}

// ---- MapAlgebra ----

void MapAlgebra::bind(const std::string& name, Raster raster) {
  bind(name, std::make_shared<const Raster>(std::move(raster)));
}

void MapAlgebra::bind(const std::string& name, std::shared_ptr<const Raster> raster) {
  if (!raster) throw InputError("No raster given for the map algebra name [" + name + "]");
  if (raster->cells.size() != raster->grid.cellCountTotal())
    throw InputError("The raster bound to [" + name + "] has a cell array that does not match its grid");
  GridSpec grid = raster->grid;
  bindEntry({name, std::move(raster), {}, std::move(grid), {}});
}

void MapAlgebra::bindEntry(Binding binding) {
  std::string key = lower(binding.name);
  for (auto& b : bindings_)
    if (lower(b.name) == key) {
      b = std::move(binding);
      return;
    }
  bindings_.push_back(std::move(binding));
}

void MapAlgebra::bindDataset(const std::string& name, const std::string& path) {
  const std::string found = findRasterDataset(path);
  GridSpec grid = readGridSpec(found.empty() ? path : found);
  bindEntry({name, nullptr, found.empty() ? path : found, std::move(grid), {}});
}

void MapAlgebra::bindSurface(const std::string& name, GridSpec grid, WindowCells cells) {
  if (!cells) throw InputError("No surface given for the map algebra name [" + name + "]");
  bindEntry({name, nullptr, {}, std::move(grid), std::move(cells)});
}

bool MapAlgebra::isBound(const std::string& name) const {
  std::string key = lower(name);
  return std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return lower(b.name) == key; });
}

const MapAlgebra::Binding& MapAlgebra::lookup(const MapExpression& expression, const std::string& name) const {
  std::string key = lower(name);
  for (const auto& b : bindings_)
    if (lower(b.name) == key) return b;
  throw InputError("The map algebra expression " + quoted(expression.text()) + " uses [" + name +
                   "], which is not bound to a raster");
}

GridSpec MapAlgebra::outputGrid(const MapExpression& expression) const {
  std::vector<const GridSpec*> inputs;
  for (const auto& n : expression.names()) inputs.push_back(&lookup(expression, n).grid);
  // Bands of a split run stand for their whole grids: the result is the
  // whole run's result grid, cut by the same band.
  std::optional<RowBand> cut;
  std::vector<GridSpec> wholes;
  wholes.reserve(inputs.size());
  for (const GridSpec*& g : inputs)
    if (g->band) {
      cut = g->band;
      wholes.push_back(g->whole());
      g = &wholes.back();
    }

  double cellSize = environment_.cellSize;
  if (environment_.cellSizeRule == AnalysisEnvironment::CellSizeRule::MinimumOfInputs) {
    if (inputs.empty())
      throw InputError("The map algebra expression " + quoted(expression.text()) +
                       " has no input raster, so the cell size must be given");
    cellSize = inputs.front()->cellSize;
    for (const GridSpec* g : inputs) cellSize = std::min(cellSize, g->cellSize);
  }

  Extent extent = environment_.extent;
  if (environment_.extentRule == AnalysisEnvironment::ExtentRule::IntersectionOfInputs) {
    if (inputs.empty())
      throw InputError("The map algebra expression " + quoted(expression.text()) +
                       " has no input raster, so the extent must be given");
    extent = inputs.front()->extent();
    for (const GridSpec* g : inputs) extent = intersect(extent, g->extent());
    if (!(extent.width() > 0) || !(extent.height() > 0))
      throw InputError("The inputs of the map algebra expression " + quoted(expression.text()) + " do not overlap");
  }

  GridSpec grid = GridSpec::fromExtent(extent, cellSize, inputs.empty() ? std::string() : inputs.front()->crsWkt);
  if (grid.cols <= 0 || grid.rows <= 0)
    throw InputError("The map algebra expression " + quoted(expression.text()) +
                     " gives a grid without cells (extent " + formatNumber(extent.width()) + " by " +
                     formatNumber(extent.height()) + " at cell size " + formatNumber(cellSize) + ")");
  if (cut) {
    grid = bandOf(grid, *cut);
    if (grid.rows <= 0)
      throw InputError("The map algebra expression " + quoted(expression.text()) + " gives no row in the rows " +
                       std::to_string(cut->first) + ":" + std::to_string(cut->end) + " of this part");
  }
  return grid;
}

namespace {

// A band of a split run whose rows do not cover the result's rows.
InputError bandRowsMissing(const std::string& name) {
  return InputError("In this part of the split run, [" + name +
                    "] lacks rows its whole grid has under the "
                    "result's cells: its rows are not aligned with those of the result's grid, so this "
                    "expression cannot be computed band by band; run it whole");
}

}  // namespace

Raster MapAlgebra::evaluate(const MapExpression& expression) const {
  Raster out;
  evaluate(expression, out);
  return out;
}

void MapAlgebra::evaluate(const MapExpression& expression, Raster& out) const {
  const MapExpression::Program& p = expression.program();
  GridSpec grid = outputGrid(expression);

  // Inputs already on the output grid are read in place; the others through
  // a nearest-cell map, gathered block by block.
  struct Input {
    const Raster* raster;
    std::shared_ptr<const NearestCellMap> map;  // null: on the output grid
  };
  std::vector<Input> inputs;
  inputs.reserve(p.names.size());
  for (const auto& n : p.names) {
    const Binding& b = lookup(expression, n);
    if (!b.raster) {
      auto read = b.cells ? b.cells(wholeGrid(b.grid)) : std::make_shared<const Raster>(readRaster(b.path));
      if (!read->grid.sameGeometry(b.grid))
        throw IoError("The raster dataset " + b.path + " bound to [" + b.name + "] changed while in use");
      b.raster = std::move(read);
    }
    const Raster& r = *b.raster;
    if (&r == &out)
      throw InputError("The map algebra result cannot be written into the raster bound to [" + b.name + "]");
    Input in{&r, nullptr};
    if (!r.grid.sameGeometry(grid)) {
      if (!bandHoldsTargetRows(r.grid, grid)) throw bandRowsMissing(b.name);
      // Several names bound to the same raster share one map.
      for (const auto& earlier : inputs)
        if (earlier.raster == &r) in.map = earlier.map;
      if (!in.map) in.map = std::make_shared<const NearestCellMap>(nearestCellMap(r.grid, grid));
    }
    inputs.push_back(std::move(in));
  }

  const std::size_t total = grid.cellCountTotal();
  if (prepareOutput(p, std::move(grid), total, out)) return;
  const GridSpec& g = out.grid;

  const std::size_t blocks = (total + kBlock - 1) / kBlock;
  const auto cols = static_cast<std::size_t>(g.cols);
  const Kernels kern = kernels();
  parallelFor(
      0, blocks,
      [&](std::size_t firstBlock, std::size_t endBlock) {
        std::vector<double> regs(static_cast<std::size_t>(p.registers) * kBlock);
        std::vector<float> gathered(kBlock);
        for (std::size_t blk = firstBlock; blk < endBlock; ++blk) {
          std::size_t start = blk * kBlock;
          std::size_t n = std::min<std::size_t>(kBlock, total - start);
          for (std::size_t i = 0; i < inputs.size(); ++i) {
            const Input& in = inputs[i];
            const Raster& r = *in.raster;
            if (!in.map) {
              kern.load(regs.data() + i * kBlock, r.cells.data() + start, n, r.noData);
              continue;
            }
            // Cells outside the source are NaN, which reads as NoData.
            const auto sourceCols = static_cast<std::size_t>(r.grid.cols);
            std::size_t row = start / cols, col = start % cols;
            for (std::size_t k = 0; k < n; ++k) {
              long sr = in.map->rows[row], sc = in.map->cols[col];
              gathered[k] = (sr < 0 || sc < 0)
                                ? std::numeric_limits<float>::quiet_NaN()
                                : r.cells[static_cast<std::size_t>(sr) * sourceCols + static_cast<std::size_t>(sc)];
              if (++col == cols) {
                col = 0;
                ++row;
              }
            }
            kern.load(regs.data() + i * kBlock, gathered.data(), n, r.noData);
          }
          kern.run(p, regs.data());
          kern.store(out.cells.data() + start, regs.data() + static_cast<std::size_t>(p.result.reg) * kBlock, n);
        }
      },
      64);
}

void MapAlgebra::evaluate(const MapExpression& expression, const GridWindow& window, Raster& out) const {
  const MapExpression::Program& p = expression.program();
  const GridSpec grid = outputGrid(expression);
  if (window.cols <= 0 || window.rows <= 0 || window.col0 < 0 || window.row0 < 0 ||
      window.col0 + window.cols > grid.cols || window.row0 + window.rows > grid.rows)
    throw InputError("The window of " + std::to_string(window.cols) + " x " + std::to_string(window.rows) +
                     " cells at column " + std::to_string(window.col0) + ", row " + std::to_string(window.row0) +
                     " is not inside the " + std::to_string(grid.cols) + " x " + std::to_string(grid.rows) +
                     " cells of the result of " + quoted(expression.text()));

  // Each input as the cells of the window need it: the source column of
  // each window column and the source row of each window row (-1 outside
  // the source), into its cells in memory or into the source window read
  // from its dataset.
  struct Input {
    const Binding* binding;
    std::shared_ptr<const Raster> raster;
    std::vector<long> cols, rows;
    bool contiguous = false;  // every cell inside, columns consecutive: loaded in place
  };
  std::vector<Input> inputs;
  inputs.reserve(p.names.size());
  for (const auto& n : p.names) {
    const Binding& b = lookup(expression, n);
    Input in{&b, b.raster, {}, {}};
    const Input* same = nullptr;
    for (const auto& earlier : inputs)
      if (earlier.binding == &b) same = &earlier;
    if (same) {
      in = *same;
      inputs.push_back(std::move(in));
      continue;
    }
    if (!b.grid.sameGeometry(grid) && !bandHoldsTargetRows(b.grid, grid)) throw bandRowsMissing(b.name);
    const NearestCellMap map = nearestCellMap(b.grid, grid);
    in.cols.assign(map.cols.begin() + window.col0, map.cols.begin() + window.col0 + window.cols);
    in.rows.assign(map.rows.begin() + window.row0, map.rows.begin() + window.row0 + window.rows);
    if (!in.raster) {
      auto lo = [](const std::vector<long>& v) {
        long m = -1;
        for (long x : v)
          if (x >= 0 && (m < 0 || x < m)) m = x;
        return m;
      };
      auto hi = [](const std::vector<long>& v) { return v.empty() ? -1L : *std::max_element(v.begin(), v.end()); };
      const long c0 = lo(in.cols), r0 = lo(in.rows);
      if (c0 >= 0 && r0 >= 0) {
        const GridWindow source{c0, r0, hi(in.cols) - c0 + 1, hi(in.rows) - r0 + 1};
        auto read = b.cells ? b.cells(source) : std::make_shared<const Raster>(readRasterWindow(b.path, source));
        if (!read->grid.sameGeometry(windowGrid(b.grid, source)))
          throw IoError("The raster dataset " + b.path + " bound to [" + b.name + "] changed while in use");
        for (long& c : in.cols)
          if (c >= 0) c -= c0;
        for (long& r : in.rows)
          if (r >= 0) r -= r0;
        in.raster = std::move(read);
      } else {
        // No cell of the window falls inside the source: every cell reads as NoData.
        std::fill(in.cols.begin(), in.cols.end(), -1L);
      }
    }
    if (in.raster.get() == &out)
      throw InputError("The map algebra result cannot be written into the raster bound to [" + b.name + "]");
    bool consecutive = !in.cols.empty() && in.cols.front() >= 0;
    for (std::size_t k = 1; consecutive && k < in.cols.size(); ++k)
      consecutive = in.cols[k] == in.cols.front() + static_cast<long>(k);
    in.contiguous = consecutive && std::all_of(in.rows.begin(), in.rows.end(), [](long r) { return r >= 0; });
    inputs.push_back(std::move(in));
  }

  const std::size_t total = window.cellCount();
  if (prepareOutput(p, windowGrid(grid, window), total, out)) return;

  // Blocks run along the rows of the window, so each input is read row by row.
  const auto cols = static_cast<std::size_t>(window.cols);
  const std::size_t perRow = (cols + kBlock - 1) / kBlock;
  const std::size_t blocks = perRow * static_cast<std::size_t>(window.rows);
  const Kernels kern = kernels();
  parallelFor(
      0, blocks,
      [&](std::size_t firstBlock, std::size_t endBlock) {
        std::vector<double> regs(static_cast<std::size_t>(p.registers) * kBlock);
        std::vector<float> gathered(kBlock);
        for (std::size_t blk = firstBlock; blk < endBlock; ++blk) {
          const std::size_t y = blk / perRow, x0 = (blk % perRow) * kBlock;
          const std::size_t n = std::min<std::size_t>(kBlock, cols - x0);
          for (std::size_t i = 0; i < inputs.size(); ++i) {
            const Input& in = inputs[i];
            double* reg = regs.data() + i * kBlock;
            if (!in.raster) {
              kern.load(reg, nullptr, 0, kNoData);
              continue;
            }
            const Raster& r = *in.raster;
            const auto sourceCols = static_cast<std::size_t>(r.grid.cols);
            const long sr = in.rows[y];
            if (in.contiguous) {
              kern.load(
                  reg,
                  r.cells.data() + static_cast<std::size_t>(sr) * sourceCols + static_cast<std::size_t>(in.cols[x0]), n,
                  r.noData);
              continue;
            }
            // Cells outside the source are NaN, which reads as NoData.
            for (std::size_t k = 0; k < n; ++k) {
              const long sc = in.cols[x0 + k];
              gathered[k] = (sr < 0 || sc < 0)
                                ? std::numeric_limits<float>::quiet_NaN()
                                : r.cells[static_cast<std::size_t>(sr) * sourceCols + static_cast<std::size_t>(sc)];
            }
            kern.load(reg, gathered.data(), n, r.noData);
          }
          kern.run(p, regs.data());
          kern.store(out.cells.data() + y * cols + x0, regs.data() + static_cast<std::size_t>(p.result.reg) * kBlock,
                     n);
        }
      },
      64);
}

void useNarrowMapAlgebraKernels(bool narrow) {
  narrowKernelsOnly.store(narrow);
}

std::uint64_t mapAlgebraMemory(const GridSpec& result, std::span<const GridSpec> inputs) {
  // Saturating: a job past 2^64 bytes must still be refused, not wrap to a small one.
  std::uint64_t bytes = saturatingProduct(saturatingProduct(inputs.size() + 2, result.cellCountTotal()), sizeof(float));
  for (const auto& in : inputs) bytes = saturatingSum(bytes, saturatingProduct(in.cellCountTotal(), sizeof(float)));
  return bytes;
}

}  // namespace fallowmere
