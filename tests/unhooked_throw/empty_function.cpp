// Calls an empty std::function: the library would throw bad_function_call,
// and its throw point links the exception runtime.
#include <functional>

int main(int argc, char**) {
  std::function<int()> call;
  if (argc > 1) {
    call = [] { return 0; };
  }
  return call();
}
