// Writes a small operator archive to the path given as the only argument:
// the sample that tests/archive/read_archive.py reads with other tools.
#include <cstdio>
#include <exception>

#include "archive/operator_archive.hpp"

int main(int argc, char** argv) {
  using namespace talvo;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.zip\n", argv[0]);
    return 2;
  }
  try {
    // sigma_x dense, and the 3 x 3 matrix (i+1) + i(j-i) at (i, j) for i != j
    // stored in every other format.
    std::vector<Triplet> entries;
    for (std::uint64_t i = 0; i < 3; ++i) {
      for (std::uint64_t j = 0; j < 3; ++j) {
        if (i != j) {
          entries.push_back(Triplet{
              i, j, Complex(static_cast<double>(i + 1), static_cast<double>(j) - static_cast<double>(i))});
        }
      }
    }
    OperatorArchive archive;
    archive.insert("H", Operator::from_dense(2, 2, {0.0, 1.0, 1.0, 0.0}), Complex(1.0, -0.5));
    for (const MatrixFormat format :
         {MatrixFormat::Csc, MatrixFormat::Csr, MatrixFormat::Dia, MatrixFormat::MatrixFree}) {
      archive.insert("m_" + std::string(matrix_format_name(format)),
                     Operator::from_triplets(3, 3, entries, format),
                     format == MatrixFormat::Dia ? std::optional<Complex>() : Complex(0.1, 5e-324));
    }
    archive.insert("zero", Operator::from_triplets(4, 2, {}, MatrixFormat::Csr), std::nullopt);
    archive.insert_metadata("source", "sample");
    archive::save_zip(archive, argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
