// R250 random numbers (generalised feedback shift register, x(n) = x(n - 250) XOR x(n - 147)) over
// 32-bit words, with a small linear congruential generator for seeding. Each owner keeps its own
// generator; an unseeded one produces the same sequence in every run. Not for key material.
#pragma once
#include <cstdint>

constexpr int kRandomWords = 250;

struct RandomStruct {
  const char *ClassCheck;
  uint32_t State[kRandomWords];
  int Index;  // 0 .. 249
  uint32_t Seed;
  uint32_t LcgValue;
  uint32_t LcgMultiplier;
};

int Random_Create(RandomStruct **generator);
int Random_Destroy(RandomStruct **generator);
// Refills the state from the seed; seeds whose 16-bit halves add up alike (mod 65071) give one
// sequence.
int Random_Seed(RandomStruct *generator, uint32_t seed);
uint32_t Random_Next(RandomStruct *generator);
// One step of the seeding generator: a value below 65071.
uint32_t Random_StepLcg(RandomStruct *generator);
