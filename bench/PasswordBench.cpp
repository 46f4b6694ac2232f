// bench/PasswordBench.cpp
//
// The machine's own argon2id rate at the cost this system writes: 1, 4 and 8 threads,
// each running full passes (a wrong password, so nothing is remembered) with nothing
// else going on. bench/logons sets the server's log-on rate beside these figures.
// Run by hand: build/bin/kelvra_password_bench
#include <benchmark/benchmark.h>

#include <string>

#include "admin/Password.h"

static const std::string& Stored()
{
    static const std::string strStored = HashPassword("benchmark password");
    return strStored;
}

static void BM_Argon2idPass(benchmark::State& state)
{
    const std::string& strStored = Stored();
    for (auto _ : state)
        benchmark::DoNotOptimize(ComputePasswordMatch(strStored, "wrong password"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Argon2idPass)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

int main(int argc, char** argv)
{
    Stored();                            // made before the timed threads start
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
