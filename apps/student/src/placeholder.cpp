// Keeps the student library non-empty until its first module lands.
namespace pupilo {
int student_library_placeholder() { return 0; }
}  // namespace pupilo
