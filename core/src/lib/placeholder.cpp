// Keeps the core library non-empty until its first sources land.
namespace ostrel::detail {
int placeholder = 0;
}
