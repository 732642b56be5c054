// The benchmark guest: fib(28) by naive recursion, exported for --func-style calls.
__attribute__((export_name("fib"))) int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
