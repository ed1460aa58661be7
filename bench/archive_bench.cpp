/*
 * Times saving and loading a zip archive of operator components, next to zlib alone on the same
 * array data. A shared fixture builds the ring's archive, lays its entries out as npy buffers and
 * writes the zip once, before timing. Saving and loading work on the archive and its path, the two
 * zlib runs on the buffers. All four divide the same uncompressed byte total by wall-clock time,
 * so their rates compare directly.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "archive/npy.hpp"
#include "archive/operator_archive.hpp"
#include "basis/spin_basis.hpp"
#include "interop/packed_operator_model.hpp"
#include "operator/operator_builder.hpp"

namespace {

using namespace talvo;

// The component archive of the Heisenberg ring at half filling: a model of
// the zz part and the flip-flop part, both csr, over a zero fixed part.
OperatorArchive ring_archive(std::uint64_t sites) {
  // With 20 sites and 10 up this gives 184756 states, the row and column count of both component
  // matrices.
  const SpinBasis1D basis = SpinBasisBuilder(sites, 1).up(sites / 2).build();
  std::vector<Coupling> zz;
  std::vector<Coupling> half;
  for (std::uint64_t i = 0; i < sites; ++i) {
    // The modulo closes the ring: 4 sites give the bonds (0,1), (1,2), (2,3) and (3,0).
    zz.push_back(Coupling{{i, (i + 1) % sites}, 1.0});
    half.push_back(Coupling{{i, (i + 1) % sites}, 0.5});
  }
  auto build = [&](std::vector<OperatorSpec> terms) {
    return OperatorBuilder<SpinBasis1D>(basis, basis).terms(std::move(terms)).build(MatrixFormat::Csr);
  };
  const PackedOperatorModel model = PackedOperatorModel::parameterized(
      {{"zz", build({OperatorSpec::from_product(OpProduct::from_text("zz"), zz)}), Complex(1.0, 0.0)},
       {"flip_flop",
        build({OperatorSpec::from_product(OpProduct::from_text("+-"), half),
               OperatorSpec::from_product(OpProduct::from_text("-+"), half)}),
        Complex(1.0, 0.0)}},
      MatrixFormat::Csr);
  return model.component_archive({});
}

// The uncompressed bytes of the array members, one buffer per member.
std::vector<std::string> member_bytes(const OperatorArchive& archive) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : archive.entries()) {
    // Each entry is laid out as coordinates whatever its matrix format, and adds three buffers in
    // the order rows, columns, values.
    const std::vector<Triplet> triplets = entry.op.triplets();
    std::vector<std::uint64_t> rows;
    std::vector<std::uint64_t> cols;
    std::vector<Complex> values;
    for (const Triplet& t : triplets) {
      rows.push_back(t.row);
      cols.push_back(t.col);
      values.push_back(t.value);
    }
    archive::StringSink a;
    archive::StringSink b;
    archive::StringSink c;
    archive::write_u64_npy(a, rows);
    archive::write_u64_npy(b, cols);
    archive::write_complex_npy(c, values.size(), 1, values);
    out.push_back(std::move(a.text));
    out.push_back(std::move(b.text));
    out.push_back(std::move(c.text));
  }
  return out;
}

std::int64_t total_size(const std::vector<std::string>& members) {
  std::int64_t bytes = 0;
  for (const std::string& m : members) bytes += static_cast<std::int64_t>(m.size());
  return bytes;
}

struct Fixture {
  OperatorArchive archive;
  std::vector<std::string> members;
  std::string path;
};

// The static is filled on the first call and kept for the process, so the first site count decides
// what every later call gets. The benchmarks here all pass 20; a second size would need a cache
// keyed by it.
const Fixture& fixture(std::uint64_t sites) {
  static const Fixture f = [sites] {
    // The process id keeps two runs on one machine from writing the same file.
    Fixture out{ring_archive(sites), {}, "/tmp/talvo_bench_archive_" + std::to_string(::getpid()) + ".zip"};
    out.members = member_bytes(out.archive);
    // Writing the zip here lets the load benchmark run when the save benchmark is filtered out.
    archive::save_zip(out.archive, out.path);
    return out;
  }();
  return f;
}

void BM_ArchiveSave(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  // Each save goes to the path the load benchmark reads, with the same archive, so the order of
  // the two does not matter.
  for (auto _ : state) archive::save_zip(f.archive, f.path);
  state.SetBytesProcessed(total_size(f.members) * state.iterations());
}
BENCHMARK(BM_ArchiveSave)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loading with the operators built.
void BM_ArchiveLoad(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    // The loaded archive dies at the end of each iteration, so freeing its operators is part of
    // the measured time.
    OperatorArchive back = archive::load_zip(f.path);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(total_size(f.members) * state.iterations());
}
BENCHMARK(BM_ArchiveLoad)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: zlib's compress2 at level 6 of the same member bytes.
void BM_ArchiveCompress2(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  std::vector<std::vector<Bytef>> out(f.members.size());
  for (auto _ : state) {
    for (std::size_t k = 0; k < f.members.size(); ++k) {
      // compressBound is the worst case for this input length, so the output fits even if the data
      // does not shrink.
      uLongf size = compressBound(f.members[k].size());
      out[k].resize(size);
      compress2(out[k].data(), &size, reinterpret_cast<const Bytef*>(f.members[k].data()),
                f.members[k].size(), 6);
      // compress2 has replaced size by the length it wrote. Shrinking keeps the capacity, so later
      // iterations reuse the allocation.
      out[k].resize(size);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(total_size(f.members) * state.iterations());
}
BENCHMARK(BM_ArchiveCompress2)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: zlib's uncompress of the same member bytes.
void BM_ArchiveUncompress(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  std::vector<std::vector<Bytef>> packed(f.members.size());
  // Compression happens before the timed loop, which then measures decompression alone.
  for (std::size_t k = 0; k < f.members.size(); ++k) {
    uLongf size = compressBound(f.members[k].size());
    packed[k].resize(size);
    compress2(packed[k].data(), &size, reinterpret_cast<const Bytef*>(f.members[k].data()),
              f.members[k].size(), 6);
    packed[k].resize(size);
  }
  std::vector<std::vector<Bytef>> out(f.members.size());
  for (auto _ : state) {
    for (std::size_t k = 0; k < f.members.size(); ++k) {
      // On entry size tells uncompress how much room there is. The zlib stream does not carry the
      // original length, so it is taken from the member itself.
      uLongf size = f.members[k].size();
      out[k].resize(size);
      uncompress(out[k].data(), &size, packed[k].data(), packed[k].size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(total_size(f.members) * state.iterations());
}
BENCHMARK(BM_ArchiveUncompress)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
