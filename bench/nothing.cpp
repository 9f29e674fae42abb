// The exec floor: a statically linked C++ program that does nothing, so its
// run time is what the kernel and the spawner cost for any process.
int main() {
    return 0;
}
