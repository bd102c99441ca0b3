// SPDX-License-Identifier: MIT
// The plain copies and fills the compiler may call: there is no C library.

extern "C" void* memcpy(void* to, const void* from, unsigned long count) {
  auto* t = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  while (count-- != 0) *t++ = *f++;
  return to;
}

extern "C" void* memmove(void* to, const void* from, unsigned long count) {
  auto* t = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  if (t < f) return memcpy(to, from, count);
  while (count-- != 0) t[count] = f[count];
  return to;
}

extern "C" void* memset(void* to, int value, unsigned long count) {
  auto* t = static_cast<unsigned char*>(to);
  while (count-- != 0) *t++ = static_cast<unsigned char>(value);
  return to;
}
