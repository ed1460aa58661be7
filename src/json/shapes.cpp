/*
 * Reads and writes JSON values whose handling is too long for the header: complex vectors, batches
 * of vectors and named enumerations. The readers check the next character, call enter and bump on
 * the opening bracket, loop over next_element or next_member, and call leave at the end. Complex
 * values pass through one collector, which gathers them in blocks and must be finished before the
 * destination is complete. Where an object has to be examined before it is read, the parser's
 * position and depth are saved and restored together. Failures go out through the parser's error
 * calls, which do not return.
 */
#include "json/shapes.hpp"

#include "core/quoted_text.hpp"

namespace talvo::json {

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : std::to_string(n) + " elements in sequence";
}

void close_array_form(Parser& p, std::size_t fields, bool first) {
  if (p.collected()) {
    if (!p.next_element(first)) return;
    // The total starts at the elements already read, so [1,2,3,4] read as a pair skips two more
    // and reports invalid length 4, expected 2 elements in sequence.
    std::size_t total = fields;
    do {
      p.skip_value();
      ++total;
    } while (p.next_element(false));
    p.error("invalid length " + std::to_string(total) + ", expected " + elements_in_sequence(fields));
  }
  p.skip_ws();
  if (p.at_end()) p.syntax_error("EOF while parsing a list", p.pos());
  const char c = *p.pos();
  if (c == ']') {
    p.bump();
    return;
  }
  if (first) p.syntax_error("trailing characters", p.pos());
  if (c != ',') p.syntax_error("expected `,` or `]`", p.pos());
  // The comma is consumed first so that the error position falls on what follows it: [1,2,] is a
  // trailing comma, [1,2,3] trailing characters.
  p.bump();
  p.skip_ws();
  if (p.at_end()) p.syntax_error("EOF while parsing a value", p.pos());
  if (*p.pos() == ']') p.syntax_error("trailing comma", p.pos());
  p.syntax_error("trailing characters", p.pos());
}

namespace detail {

// An invalid value is an integer outside the target's range, such as 300 for i8; an invalid type
// is a number that is no usable integer at all, such as 1.5.
void integer_failure(Parser& p, bool invalid_value, std::string description, std::string_view expecting) {
  p.error((invalid_value ? "invalid value: " : "invalid type: ") + description + ", expected " +
          std::string(expecting));
}

std::size_t count_entries(Parser& p, const char* start, int depth, std::optional<std::string_view> key) {
  p.set_pos(start);
  // The depth goes back with the position because enter counts this object again; restoring the
  // position alone would leave the two out of step.
  p.set_depth(depth);
  p.enter();
  p.bump();
  std::size_t count = 0;
  bool first = true;
  while (p.next_member(first)) {
    first = false;
    const std::string_view k = p.parse_string();
    // Repeated keys count each time, so {"dense": null, "dense": null} gives 2.
    if (!key || k == *key) ++count;
    p.expect_colon();
    p.skip_value();
  }
  p.leave();
  return count;
}

std::size_t read_enum_index(Parser& p, const std::string_view* names, std::size_t count) {
  // Returns the position in `names`, which the caller casts to the enumeration, so the table must
  // follow the order of the enumerators: "csr" in {"dense", "csc", "csr"} gives 2.
  auto lookup = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == name) return i;
    }
    p.error("unknown variant `" + std::string(shown_part(name)) + "`" + omission_note(name) + ", expected " +
            variant_list(names, count));
  };
  const char c = p.peek();
  if (c == '"') return lookup(p.parse_string());
  if (!p.collected()) {
    // While walking the text only {"name": null} is taken besides a string.
    if (c != '{') p.syntax_error("expected value", p.pos());
    p.enter();
    p.bump();
    if (p.peek() != '"') p.syntax_error("expected value", p.pos());
    const std::size_t index = lookup(p.parse_string());
    p.expect_colon();
    if (p.peek() != 'n') p.invalid_type("unit");
    p.parse_literal();
    if (p.peek() != '}') p.syntax_error("expected value", p.pos());
    p.bump();
    p.leave();
    return index;
  }
  if (c != '{') p.invalid_type("string or map");
  // A map with exactly one entry whose value is null or {}.
  const char* start = p.pos();
  const int depth = p.depth();
  // Counting comes before the name is looked up, so an object with two unknown names fails for its
  // size and not for an unknown variant. The count leaves the parser past the object, hence the
  // rewind below.
  if (count_entries(p, start, depth) != 1) p.error("invalid value: map, expected map with a single key");
  p.set_pos(start);
  p.set_depth(depth);
  p.enter();
  p.bump();
  // The result can be ignored because the count has proved that there is exactly one entry.
  p.next_member(true);
  const std::size_t index = lookup(p.parse_string());
  p.expect_colon();
  const char v = p.peek();
  if (v == 'n') {
    p.parse_literal();
  } else if (v == '{') {
    const char* inner = p.pos();
    p.bump();
    if (p.peek() != '}') {
      // Steps back to the inner brace so that the failure describes the whole map and not the
      // first key inside it.
      p.set_pos(inner);
      p.invalid_type("unit");
    }
    p.bump();
  } else {
    p.invalid_type("unit");
  }
  // Moves past the closing brace; the count has ruled out a second entry.
  p.next_member(false);
  p.leave();
  return index;
}

}  // namespace detail

namespace {

// Collects complex values: the first block in the destination itself, later
// ones in blocks of fixed size that `finish` joins into one exact array.
class ComplexCollector {
 public:
  explicit ComplexCollector(std::vector<Complex>& out) : out_(out) { out_.clear(); }

  void push(Complex z) {
    // The destination takes the first 65536 values, so a shorter vector needs no block and no
    // final copy.
    if (blocks_.empty() && out_.size() < kBlock) {
      out_.push_back(z);
      return;
    }
    // A new block starts only when the last is full. Full blocks are never regrown, so their
    // values stay where they are until finish.
    if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back().reserve(kBlock);
    blocks_.back().push_back(z);
  }
  std::size_t size() const {
    // Every block but the last is full: 65536 values in the destination and blocks of 65536 and 10
    // give 131082.
    return out_.size() + (blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock + blocks_.back().size());
  }

  // Call once, after the last push: the emptied blocks stay in the list, so size() no longer holds
  // afterwards.
  void finish() {
    if (blocks_.empty()) return;
    blocks_.back().shrink_to_fit();
    std::vector<Complex> all;
    all.reserve(size());
    all.insert(all.end(), out_.begin(), out_.end());
    for (std::vector<Complex>& b : blocks_) {
      all.insert(all.end(), b.begin(), b.end());
      // Swapping with an empty vector releases the block's memory as soon as it is copied, which
      // clear() would not do.
      std::vector<Complex>().swap(b);
    }
    out_.swap(all);
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  std::vector<Complex>& out_;
  std::vector<std::vector<Complex>> blocks_;
};

// Whether the text from `at` to `end` opens an array whose first element is
// a number.
bool opens_with_number(const char* at, const char* end) {
  const auto skip_blanks = [&] {
    while (at != end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')) ++at;
  };
  skip_blanks();
  if (at == end || *at != '[') return false;
  ++at;
  skip_blanks();
  return at != end && (*at == '-' || Parser::is_digit(*at));
}

// Reads one JSON array of complex values into `sink`.
void read_complex_array(Parser& p, ComplexCollector& sink) {
  if (p.peek() != '[') p.invalid_type("a sequence");
  p.enter();
  p.bump();
  bool first = true;
  while (p.next_element(first)) {
    first = false;
    Complex z;
    ComplexValue::read(p, z);
    sink.push(z);
  }
  p.leave();
}

}  // namespace

void Seq<ComplexValue>::read(Parser& p, std::vector<Complex>& out) {
  ComplexCollector sink(out);
  read_complex_array(p, sink);
  sink.finish();
}

void VectorBatch::read(Parser& p, ComplexBatch& out) {
  if (p.peek() != '[') p.invalid_type("a sequence");
  p.enter();
  p.bump();
  ComplexCollector sink(out.values);
  // The leading 0 makes size() zero for an empty batch. Vectors of lengths 2 and 3 give offsets 0,
  // 2, 5, and an empty vector repeats the previous offset.
  out.offsets.assign(1, 0);
  bool first = true;
  while (p.next_element(first)) {
    first = false;
    // Kept because the parser will have moved on by the time a failure is caught. For
    // [[1,0],[0,1]] it points at [1,0], whose first element is a number, so the remedy is added.
    const char* vector = p.pos();
    try {
      read_complex_array(p, sink);
    } catch (Failure& failure) {
      // An element that opens with a number is a complex pair: the batch
      // was given as one vector.
      if (opens_with_number(vector, p.text().data() + p.text().size())) {
        failure.remedy =
            "; a batch is an array of vectors, [[[re, im], ...], ...]: write one vector inside one more "
            "array, "
            "[[[re, im], ...]]";
      }
      // Rethrows the same object, so the remedy set through the reference travels with it.
      throw;
    }
    // Offsets count values across the whole batch; they stay valid after finish because joining
    // keeps the order.
    out.offsets.push_back(sink.size());
  }
  p.leave();
  sink.finish();
}

void VectorBatch::write(Writer& w, const ComplexBatch& v) {
  // One value with an imaginary part other than +0 raises the estimate for the whole batch to the
  // full complex width.
  w.reserve_more(v.values.size() * Writer::max_complex_text(v.values));
  w.begin_array();
  for (std::size_t i = 0; i < v.size(); ++i) {
    w.begin_array();
    w.complex_values(v.vector(i));
    w.end_array();
  }
  w.end_array();
}

}  // namespace talvo::json
