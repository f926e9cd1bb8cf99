// Entry of the program (replaced by the real entry).
int main() { return 0; }
