// FakeClock: set and advance wall and monotonic time; advancing wakes sleepers whose deadline passed.
