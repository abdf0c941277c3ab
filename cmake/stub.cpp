// Keeps a subsystem archive non-empty until its modules land.
namespace { [[maybe_unused]] int rariva_stub; }
