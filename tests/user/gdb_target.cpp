// A small program for the debugger's system test, built with debugging
// information and without optimisation: a function of a double and an int
// whose result decides the exit status (3 when it is right).
volatile double scale = 2.5;

double compute(double x, int n)
{
    double acc = x * scale;
    for (int i = 0; i < n; i++)
        acc += i;
    return acc;
}

int main()
{
    double r = compute(1.25, 4);
    return r == 9.125 ? 3 : 1;
}
