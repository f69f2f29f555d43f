// Keeps the agent library non-empty until its first module lands.
namespace ostrel {
int agent_library_placeholder() { return 0; }
}  // namespace ostrel
