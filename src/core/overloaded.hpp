#pragma once

// A visitor from several lambdas: std::visit(Overloaded{f, g, ...}, v).
namespace talvo {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace talvo
